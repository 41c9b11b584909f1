#!/usr/bin/env bash
# Sleep and the network: the real program on a system bus of the test's own, where fake_system
# plays logind and NetworkManager. Server "alfa" is nginx; "beta" is a small HTTP server of the
# test that can hold a download and is stopped while the machine "sleeps", so that its port
# refuses every connection after waking.
#  (a) going to sleep while a download runs: the download is cut, no error line, the program's
#      delay lock is released, and no download at all while asleep;
#  (b) waking: a cycle at once (the interval is long by then), and for 30 s beta's refusals leave
#      no error line, no reachability hint and no notice although cycles run; after that they do;
#  (c) the network gone: one line "Brak połączenia z siecią", no downloads and no error lines over
#      several intervals (a link flapping for seconds says nothing); back: a cycle at once, and
#      beta's refusals forgiven for 30 s as after waking;
#  (d) no NetworkManager on the bus, then no system bus at all: the program runs its cycles as ever.
# Usage: e2e_sen.sh PROGRAM DEMO_AGENT FAKE_SYSTEM
PROGRAM=$1
AGENT=$2
FAKE_SYSTEM=$3
. "$(dirname "$0")/e2e_lib.sh"

command -v dbus-daemon >/dev/null || fail "dbus-daemon is missing (scripts/install-deps installs it)"

start_x
start_nginx
ACCESS_LOG="$E2E_TMP/nginx/logs/access.log"

say "beta: an HTTP server of the test's own that holds a download while $E2E_TMP/beta/slow exists"
BETA="$E2E_TMP/beta"
mkdir -p "$BETA"
BETA_PORT=$(free_port)
agent_line "ups" "praca na baterii" 60 >"$BETA/monit_log.txt"
cat >"$BETA/server.py" <<'PY'
import http.server, os, select, socket, sys, time
port, root = int(sys.argv[1]), sys.argv[2]
def note(what):
    with open(os.path.join(root, "requests.log"), "a") as f:
        f.write("%d %s\n" % (int(time.time() * 1000), what))
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        note("GET " + self.path)
        if os.path.exists(os.path.join(root, "slow")):
            note("held")
            end = time.time() + 30
            while time.time() < end:
                ready, _, _ = select.select([self.connection], [], [], 0.2)
                if ready:
                    try:
                        peek = self.connection.recv(1, socket.MSG_PEEK)
                    except OSError:
                        peek = b""
                    if not peek:
                        note("cut")  # the client closed the connection
                        return
        body = open(os.path.join(root, "monit_log.txt"), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
: >"$BETA/requests.log"
python3 "$BETA/server.py" "$BETA_PORT" "$BETA" >"$BETA/server.out" 2>&1 &
BETA_PID=$!
E2E_PIDS+=($BETA_PID)
wait_for 10 "beta" curl -sf "http://127.0.0.1:$BETA_PORT/velkor-monit-log/monit_log.txt"
: >"$BETA/requests.log"

say "a system bus of the test's own, with logind and NetworkManager played by fake_system"
SYS="$E2E_TMP/system"
start_bus system "$SYS"
export DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$SYS/bus.addr")
FAKE_LOG="$SYS/fake.log"
start_fake() {
  rm -f "$FAKE_LOG"
  "$FAKE_SYSTEM" "$FAKE_LOG" "$SYS/control" "$@" >>"$SYS/fake.out" 2>&1 &
  FAKE_PID=$!
  E2E_PIDS+=($FAKE_PID)
  wait_for 10 "fake_system on the bus" test -e "$FAKE_LOG"
}
control() { echo "$1" >"$SYS/control"; kill -USR1 "$FAKE_PID"; }
# fake_ms EVENT: the time (ms) of the first line of the fake's log that starts with EVENT.
fake_ms() { awk -v e="$1" 'index(substr($0, index($0, " ") + 1), e) == 1 {print $1; exit}' "$FAKE_LOG"; }
start_fake

prepare_app
"$AGENT" --write-config "$APP" --server-name "alfa" --address "127.0.0.1:$NGINX_PORT" \
  --login monitor --password 'Tajne#e2e' --ssl --ca-file "$NGINX_CA" --test-time 2 --repeat-time 5 \
  --connect-timeout 5000 --sound 0
"$AGENT" --write-config "$APP" --slot 2 --server-name "beta" --address "127.0.0.1:$BETA_PORT" \
  --login monitor --password 'x' --test-time 2 --repeat-time 5 --connect-timeout 5000 --sound 0
agent_line "router" "stara awaria" 60 >>"$MONIT_LOG"

# set_live KEY VALUE: a key of section 0 changed while the program runs (it reads its settings
# afresh at every tick), the file replaced in one step.
set_live() {
  python3 - "$APP/config.ini" "$1" "$2" <<'PY'
import os, sys
path, key, value = sys.argv[1:]
out, section, done = [], None, False
for line in open(path, encoding="utf-8").read().split("\n"):
    if line.startswith("["):
        section = line.strip()
    elif section == "[0]" and line.split("=", 1)[0] == key:
        line, done = key + "=" + value, True
    out.append(line)
if not done:
    sys.exit("no key " + key)
with open(path + ".e2e-tmp", "w", encoding="utf-8") as f:
    f.write("\n".join(out))
os.chmod(path + ".e2e-tmp", 0o600)
os.replace(path + ".e2e-tmp", path)
PY
}
alfa_gets() { grep -c 'monit_log.txt' "$ACCESS_LOG" 2>/dev/null || true; }
beta_gets() { grep -c ' GET ' "$BETA/requests.log" 2>/dev/null || true; }
count_in_events() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["events"].count(sys.argv[2]))' "$STATE" "$1"
}
more_than() { [ "$("$1")" -gt "$2" ]; }

start_program
wait_for 60 "alfa's history" state_has "alfa -> router port 1 Brak odpowiedzi :stara awaria"
wait_for 20 "beta's history" state_has "beta -> ups port 1 Brak odpowiedzi :praca na baterii"
state_has "Błąd:" && fail "a download failed: $(state_field events | grep 'Błąd' | head -1)"
wait_for 10 "the program's delay lock" grep -q ' inhibit 1 sleep|VelkorMonitor|.*|delay$' "$FAKE_LOG"
state_has "Brak połączenia z siecią" && fail "NetworkManager says connected, the program says gone"

say "(a) the machine goes to sleep while beta's download runs"
touch "$BETA/slow"
wait_for 20 "beta holding a download" grep -q ' held$' "$BETA/requests.log"
control "sleep true"
# The interval becomes long at the next tick (ticks go on in sleep, cycles do not), so that the
# cycle on waking cannot be a tick's.
set_live TestTime 18
wait_for 10 "the delay lock released" grep -q ' release 1$' "$FAKE_LOG"
[ "$(fake_ms 'release 1')" -ge "$(fake_ms 'sleep true')" ] || fail "the lock went before the sleep was told"
wait_for 10 "the download cut" grep -q ' cut$' "$BETA/requests.log"
ALFA=$(alfa_gets)
BETA_N=$(beta_gets)
sleep 6.5  # two intervals of the short TestTime
[ "$(alfa_gets)" = "$ALFA" ] || fail "alfa downloaded while asleep"
[ "$(beta_gets)" = "$BETA_N" ] || fail "beta downloaded while asleep"
state_has "Błąd:" && fail "an error line for the cut download: $(state_field events | grep 'Błąd' | head -1)"
kill "$BETA_PID"
wait_for 10 "beta's port closed" sh -c "! curl -s -o /dev/null http://127.0.0.1:$BETA_PORT/"
CYCLES=$(state_field cycles)

say "(b) it wakes: a cycle at once, beta's refusals forgiven for 30 s"
WAKE=$(date +%s)
control "sleep false"
wait_for 7 "a cycle at once on waking" more_than alfa_gets "$ALFA"
wait_for 10 "the delay lock taken again" grep -q ' inhibit 2 sleep|VelkorMonitor|.*|delay$' "$FAKE_LOG"
set_live TestTime 4  # short again from the next tick on: several failed cycles within the 30 s
while [ $(($(date +%s) - WAKE)) -lt 29 ]; do
  state_has "Błąd:" && fail "an error line within 30 s of waking: $(state_field events | grep 'Błąd' | head -1)"
  state_has "beta: brak połączenia od" && fail "beta counted out of reach within 30 s of waking"
  state_has "nie odpowiada" && fail "a reachability notice within 30 s of waking"
  sleep 0.5
done
[ "$(state_field cycles)" -ge $((CYCLES + 3)) ] || fail "fewer than three cycles within 30 s of waking"
say "$(( $(state_field cycles) - CYCLES )) cycles within 30 s of waking, none told of beta's refusals"
shot sen-grace
wait_for 40 "beta's real failure after 30 s" state_has "Błąd: http://127.0.0.1:$BETA_PORT/"
wait_for 20 "beta's hint line" state_has "beta: brak połączenia od "
SINCE=$(state_field trayHint | sed -n 's/^beta: brak połączenia od //p' | head -1)
since_s=$(date -d "$SINCE" +%s)
[ "$since_s" -ge $((WAKE + 30)) ] || fail "beta out of reach since $SINCE, within 30 s of waking at $(date -d @"$WAKE" +%T)"
say "beta: brak połączenia od $SINCE (woken at $(date -d @"$WAKE" +%T))"

say "(c) the network goes away"
ERRORS=$(count_in_events "Błąd:")
control "state 20"
wait_for 10 "the line for the network gone" state_has "Brak połączenia z siecią"
ALFA=$(alfa_gets)
set_live TestTime 30  # for the return's cycle, as on waking
control "state 30"    # disconnecting: still gone, nothing more to say
sleep 16              # three intervals of TestTime=4
[ "$(alfa_gets)" = "$ALFA" ] || fail "alfa downloaded while the network was gone"
[ "$(count_in_events 'Błąd:')" = "$ERRORS" ] || fail "error lines while the network was gone"
[ "$(count_in_events 'Brak połączenia z siecią')" = 1 ] || fail "the network's absence told more than once"
[ "$(state_field trayHint | grep -cx 'Brak połączenia z siecią')" = 1 ] || fail "no hint line while the network is gone"
shot sen-offline
control "state 70"
wait_for 7 "a cycle at once when the network is back" more_than alfa_gets "$ALFA"
wait_for 10 "the hint line gone" sh -c "! python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"trayHint\"])' '$STATE' | grep -qx 'Brak połączenia z siecią'"
# Like waking, the network's return forgives failed downloads for 30 s: beta is told of again after.
wait_for 50 "beta's failure told again after the return's grace" sh -c "[ \$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"events\"].count(\"Błąd:\"))' '$STATE') -gt $ERRORS ]"

say "(c) a link that drops for a moment says nothing"
GONE=$(count_in_events 'Brak połączenia z siecią')
control "state 20"
sleep 0.3
control "state 70"
sleep 5
[ "$(count_in_events 'Brak połączenia z siecią')" = "$GONE" ] || fail "a link down for a moment was told as gone"

say "(d) no NetworkManager on the bus: cycles as ever"
kill -TERM "$PROGRAM_PID"
wait_for 15 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
kill "$FAKE_PID"
wait_for 10 "fake_system gone" sh -c "! kill -0 $FAKE_PID"
start_fake --no-nm
set_live TestTime 2
start_program
wait_for 30 "three cycles without NetworkManager" state_at_least cycles 3
ALFA=$(alfa_gets)
wait_for 10 "downloads go on" more_than alfa_gets "$ALFA"
state_has "Brak połączenia z siecią" && fail "the network said gone with no NetworkManager"
grep -q ' inhibit 1 sleep|VelkorMonitor|' "$FAKE_LOG" || fail "no delay lock from logind alone"
kill -TERM "$PROGRAM_PID"
wait_for 15 "the program to end" sh -c "! kill -0 $PROGRAM_PID"

say "(d) no system bus at all: cycles as ever"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$SYS/no-such-socket"
start_program
wait_for 30 "three cycles without a system bus" state_at_least cycles 3
ALFA=$(alfa_gets)
wait_for 10 "downloads go on" more_than alfa_gets "$ALFA"
state_has "Brak połączenia z siecią" && fail "the network said gone with no system bus"
kill -TERM "$PROGRAM_PID"
wait_for 15 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
say "passed"
