#!/usr/bin/env bash
# The real program configured through its own dialogs: a server added in the options dialog by
# keys and clicks is then watched beside a server that is down the whole time; an event arrives,
# repeats after RepeatTime and recovers; exit through the tray menu leaves lastlog.txt.
# Usage: e2e_dialogs.sh PROGRAM DEMO_AGENT
PROGRAM=$1
AGENT=$2
. "$(dirname "$0")/e2e_lib.sh"

start_x
start_nginx
DEAD_PORT=$(free_port)  # nothing listens there: every download is refused

prepare_app
"$AGENT" --write-config "$APP" --slot 2 --server-name "martwy" --address "127.0.0.1:$DEAD_PORT" \
  --login x --password y --test-time 1 --repeat-time 2 --connect-timeout 1000 --ca-file "$NGINX_CA" --sound 0
agent_line "hist-dev" "dawna awaria" 1800 >>"$MONIT_LOG"

start_program

say "a server that is down: one error line per cycle"
wait_for 60 "three cycles" state_at_least cycles 3
errors_match_cycles() {
  python3 - "$STATE" "$DEAD_PORT" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
errors = [l for l in s["events"].split("\r\n") if "Błąd: http://127.0.0.1:%s/velkor-monit-log/monit_log.txt" % sys.argv[2] in l]
sys.exit(0 if len(errors) == s["cycles"] and s["cycles"] >= 3 else 1)
PY
}
wait_for 10 "as many error lines as cycles" errors_match_cycles

say "add a server through the options dialog"
click_tray 3
sleep 0.7
xdotool key Down Return
wait_for 15 "the options dialog" sh -c 'xdotool search --name "^Konfiguracja$"'
sleep 0.5
shot dialog-options
# the focus is on the server list: Tab goes to "Dodaj", and Enter presses the focused button
xdotool key Tab Return
wait_for 15 "the server editor" sh -c 'xdotool search --name "^Dodawanie nowego serwera$"'
sleep 0.5
xdotool type --delay 20 "serwer testowy"
xdotool key Tab
xdotool type --delay 20 "127.0.0.1:$NGINX_PORT"
xdotool key Tab space Tab
xdotool type --delay 20 "monitor"
xdotool key Tab
xdotool type --delay 20 'Tajne#e2e'
sleep 0.3
shot dialog-editor
xdotool key Return
wait_for 15 "the options dialog again" sh -c "xdotool search --onlyvisible --name '^Konfiguracja$'"
grep -q "^Nazwa=serwer testowy" "$APP/config.ini" || fail "the editor did not write the server"
grep -q "^Haslo=Tajne" "$APP/config.ini" && fail "the password is stored in clear"
DLG=$(xdotool search --onlyvisible --name "^Konfiguracja$" | head -1)
# xwininfo tells the client area's true place (xdotool counts the frame in under openbox)
X=$(xwininfo -id "$DLG" | awk '/Absolute upper-left X/ {print $4}')
Y=$(xwininfo -id "$DLG" | awk '/Absolute upper-left Y/ {print $4}')
WIDTH=$(xwininfo -id "$DLG" | awk '/Width:/ {print $2}')
HEIGHT=$(xwininfo -id "$DLG" | awk '/Height:/ {print $2}')
say "options dialog at ${X},${Y} ${WIDTH}x${HEIGHT}"
# "OK" sits left of "Anuluj" in the bottom bar of the fixed-size dialog.
xdotool mousemove $((X + WIDTH - 150)) $((Y + HEIGHT - 20)) click 1
wait_for 15 "the options dialog closed" sh -c "! xdotool search --onlyvisible --name '^Konfiguracja$'"

# The dialog keeps its ranges (60 s, 5 min at least); the test goes on faster with values set by
# hand, which the program reads at its next tick.
sed -i 's/^TestTime=.*/TestTime=1/; s/^RepeatTime=.*/RepeatTime=2/' "$APP/config.ini"

say "the new server is watched: its history comes first"
wait_for 60 "the history of the new server" state_has "serwer testowy -> hist-dev port 1 Brak odpowiedzi :dawna awaria"

say "an event arrives, repeats after RepeatTime and another one recovers"
agent_line "dev-a" "awaria A" >>"$MONIT_LOG"
agent_line "dev-b" "awaria B" >>"$MONIT_LOG"
t0=$SECONDS
wait_for 100 "both events" sh -c "grep -qF 'serwer testowy -> dev-a' '$STATE' && grep -qF 'serwer testowy -> dev-b' '$STATE'"
state_has "martwy -> " && fail "events attributed to the dead server"
sleep $((125 - (SECONDS - t0)))
agent_line "dev-a" "awaria A" >>"$MONIT_LOG"
wait_for 30 "the repeat of dev-a" events_at_least "serwer testowy -> dev-a port 1" 2
wait_for 60 "dev-b up again" state_has "serwer testowy <- dev-b port 1 : Down -> Up"

say "exit through the tray menu"
exit_through_tray_menu
wait_for 20 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
iconv -f CP1250 -t UTF-8 "$APP/lastlog.txt" >"$E2E_TMP/lastlog.utf8"
grep -qF "serwer testowy <- dev-b port 1 : Down -> Up" "$E2E_TMP/lastlog.utf8" || fail "lastlog.txt lacks the recovery"
grep -qF "Błąd: http://127.0.0.1:$DEAD_PORT/" "$E2E_TMP/lastlog.utf8" || fail "lastlog.txt lacks the errors"
say "passed"
