#!/usr/bin/env bash
# Memory of the whole program while five servers each answer one line of 50 MB (a wrong file
# published as the log), and while five servers each answer 64 MiB of bare line breaks gzip-compressed
# (about 65 KB on the wire), against the same program whose five servers answer a short log: peak
# resident size (VmHWM) after six cycles of each, on Xvfb with openbox and a tray host, nginx over
# HTTPS on 127.0.0.1. Also shows the closing line of the whole-answer event. Release build:
#   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELKOR_BENCH=ON -DVELKOR_TESTS=OFF
#   bench/bench_long_lines.sh [build folder, default build/bench]
# The last line gives the peak with the long lines and its target.
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
cmake --build "$build" -j "$(nproc)" --target velkor-monitor velkor-demo-agent >/dev/null
PROGRAM="$build/src/app/velkor-monitor"
AGENT="$build/src/agent/velkor-demo-agent"
. "$root/tests/e2e/e2e_lib.sh"

start_x
NGINX_HTTP_EXTRA="gzip on; gzip_types text/plain; gzip_min_length 1;"
start_nginx
D=$(dirname "$MONIT_LOG")

# peak_with KIND: the program's VmHWM in kB after six cycles over five servers answering KIND
# ("long": one 50 MB line without a date, "short": one agent line).
peak_with() {
  local kind=$1 i
  prepare_app
  rm -f "$APP/config.ini"
  for i in 1 2 3 4 5; do
    mkdir -p "$D/s$i"
    if [ "$kind" = long ]; then
      head -c 50000000 /dev/zero | tr '\0' 'x' >"$D/s$i/monit_log.txt"
    elif [ "$kind" = bomb ]; then
      head -c 67108864 /dev/zero | tr '\0' '\n' >"$D/s$i/monit_log.txt"
    else
      agent_line "urz$i" "ok" 5 >"$D/s$i/monit_log.txt"
    fi
    chmod -R 755 "$D/s$i"
    "$AGENT" --write-config "$APP" --slot $i --server-name "s$i" \
      --address "127.0.0.1:$NGINX_PORT/velkor-monit-log/s$i" --login monitor --password 'Tajne#e2e' \
      --ssl --ca-file "$NGINX_CA" --test-time 1 --repeat-time 5 --connect-timeout 1000 --sound 0 >/dev/null
  done
  set_ini_value Sciezka /
  start_program
  wait_for 180 "six cycles" state_at_least cycles 6
  awk '/^VmHWM/ {print $2}' "/proc/$PROGRAM_PID/status"
  if [ "$kind" != short ]; then
    /usr/bin/python3 - "$STATE" >&2 <<'PY'
import json, re, sys
s = json.load(open(sys.argv[1]))
ev = s["events"] if isinstance(s["events"], str) else "\n".join(s["events"])
found = re.findall(r"\[\.\.\. pomini[^\]]*\]", ev)
print("bench: closing line of the whole-answer event: %s" % (found[0] if found else "none"))
PY
  fi
  kill "$PROGRAM_PID"
  wait_for 10 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
}

short=$(peak_with short)
long=$(peak_with long)
bomb=$(peak_with bomb)
echo "peak resident, five short logs: $((short / 1024)) MB; five 50 MB one-line answers: $((long / 1024)) MB; five 64 MiB line-break bombs: $((bomb / 1024)) MB"
echo "peak resident with five servers answering a 50 MB line each: $((long / 1024)) MB (target under 400 MB); 64 MiB of line breaks each: $((bomb / 1024)) MB (target under 400 MB)"
