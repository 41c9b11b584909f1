#!/usr/bin/env bash
# Hostile answers through the real program: four servers, each answering one thing a server must
# not be able to do harm with, and a fifth, healthy one whose new event must still be told at once.
#  - "bomba": 8 MiB of bare line breaks, gzip-compressed on the wire (about 8 KB), far more lines
#    than a body may keep: one error line saying what was left out, the program's memory bounded,
#    nothing in the Down list (bench/bench_long_lines.sh bomb measures 64 MiB in the release build);
#  - "przyszlosc": a line dated in 2099 (an agent with a wrong clock): one error line naming the
#    server and the line, the device never in the Down list;
#  - "strona": a web server's HTML page instead of the log: shown whole, alerting, but no line of it
#    a Down device;
#  - "zdrowy": a log that grows: its new event is in the event pane within two cycles.
# Usage: e2e_wrogie.sh PROGRAM DEMO_AGENT
PROGRAM=$1
AGENT=$2
. "$(dirname "$0")/e2e_lib.sh"

start_x
NGINX_HTTP_EXTRA="gzip on; gzip_types text/plain; gzip_min_length 1;"
start_nginx
D=$(dirname "$MONIT_LOG")
prepare_app
rm -f "$APP/config.ini"

slot=0
for name in bomba przyszlosc strona zdrowy; do
  slot=$((slot + 1))
  mkdir -p "$D/$name"
  "$AGENT" --write-config "$APP" --slot $slot --server-name "$name" \
    --address "127.0.0.1:$NGINX_PORT/velkor-monit-log/$name" --login monitor --password 'Tajne#e2e' \
    --ssl --ca-file "$NGINX_CA" --test-time 2 --repeat-time 5 --connect-timeout 2000 --sound 0 >/dev/null
done
set_ini_value Sciezka /
head -c 8388608 /dev/zero | tr '\0' '\n' >"$D/bomba/monit_log.txt"
printf 'zegar|port 1|Awaria|31.12.2099|00:00:00|zly zegar|5|\r\n' >"$D/przyszlosc/monit_log.txt"
printf '<html>\r\n<body>\r\n<h1>Witamy w sieci hotelowej</h1>\r\n</body>\r\n</html>\r\n' >"$D/strona/monit_log.txt"
agent_line "router-stary" "dawno" 60 >"$D/zdrowy/monit_log.txt"
chmod -R 755 "$D"

start_program
wait_for 120 "two cycles" state_at_least cycles 2
say "a new event on the healthy server, while the others go on answering"
agent_line "switch-nowy" "lacze w dol" >>"$D/zdrowy/monit_log.txt"
CYCLES=$(state_field cycles)
wait_for 60 "the healthy server's new event" state_has "zdrowy -> switch-nowy port 1 Brak odpowiedzi :lacze w dol"
[ "$(state_field cycles)" -le $((CYCLES + 2)) ] || fail "the new event came only $(( $(state_field cycles) - CYCLES )) cycles later"
wait_for 60 "three cycles more" state_at_least cycles $((CYCLES + 3))

# Read once: a pipe that grep -q leaves early would fail the pipeline (pipefail).
EVENTS=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["events"])' "$STATE")
STATUS=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["status"])' "$STATE")
events() { printf '%s\n' "$EVENTS"; }
status() { printf '%s\n' "$STATUS"; }

[ "$(events | grep -c 'Błąd: bomba -> odpowiedź ma za dużo wierszy: pominięto ')" = 1 ] \
  || fail "the bomb's lines left out not told once: $(events | grep -m3 'bomba')"
say "$(events | grep -m1 'Błąd: bomba ->')"
[ "$(events | grep -c 'Błąd: przyszlosc -> pominięto wiersz dziennika "zegar|port 1|Awaria|31.12.2099|00:00:00|zly zegar|5|": czas wiersza jest ponad dobę w przyszłości')" = 1 ] \
  || fail "the line from 2099 not told once: $(events | grep -m3 'przyszlosc')"
grep -q 'przyszlosc -> zegar' <<<"$EVENTS" && fail "the line from 2099 was reported as an event"
grep -q 'Witamy w sieci hotelowej' <<<"$EVENTS" || fail "the HTML page was not shown"
grep -q 'switch-nowy' <<<"$STATUS" || fail "the healthy server's new device is not Down: $(status)"
grep -Eq 'html|body|Witamy|zegar|bomba' <<<"$STATUS" && fail "a line that is no device is in the Down list: $(status)"
# The test build runs under AddressSanitizer, which holds freed memory back for a while: the bound
# here is for that build. bench/bench_long_lines.sh measures the release build.
peak=$(awk '/^VmHWM/ {print $2}' "/proc/$PROGRAM_PID/status")
say "peak resident: $((peak / 1024)) MB"
[ "$peak" -lt $((1500 * 1024)) ] || fail "peak resident $((peak / 1024)) MB with a 65 KB bomb"
shot wrogie
kill -TERM "$PROGRAM_PID"
wait_for 30 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
say "passed"
