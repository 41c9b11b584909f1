#!/usr/bin/env bash
# Rules per device and server on a real notification server (dunst on a private session bus, its
# calls captured with dbus-monitor). The server's log was last written two hours ago and its limit
# is one hour: a notice "Log serwera alfa bez zmian od ..." and a hint line come with the first
# cycle, and both go when the log grows. A device muted before the start (wyciszenia.json) has its
# lines and repeats shown in the event pane, but no notification names it; another device's event
# still gets its notice.
# Usage: e2e_reguly.sh PROGRAM DEMO_AGENT
PROGRAM=$1
AGENT=$2
. "$(dirname "$0")/e2e_lib.sh"

for tool in dbus-daemon dbus-monitor dunst; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done

start_x
start_nginx
prepare_app
"$AGENT" --write-config "$APP" --slot 1 --server-name "alfa" --address "127.0.0.1:$NGINX_PORT" \
  --login monitor --password 'Tajne#e2e' --ssl --ca-file "$NGINX_CA" --test-time 1 --repeat-time 0 \
  --connect-timeout 1000 --sound 0 --historia 4
# The server's limit: one hour without growth.
python3 - "$APP/config.ini" <<'PY'
import sys
p = sys.argv[1]
# Only at line feeds: a scrambled password may hold other characters that end lines in Python.
text = open(p, encoding="utf-8", newline="").read()
nl = "\r\n" if "\r\n" in text else "\n"
head, sep, tail = text.partition("[1]" + nl)
assert sep, "no section [1]"
open(p, "w", encoding="utf-8", newline="").write(head + sep + "LogBezZmian=1" + nl + tail)
PY
grep -q '^LogBezZmian=1' "$APP/config.ini" || fail "no limit in config.ini"
# The log's newest line is two hours old: the agent has stopped.
agent_line "router-e2e" "stary wpis" 7200 >>"$MONIT_LOG"
STAMP=$(tr -d '\r' <"$MONIT_LOG" | awk -F'|' 'END { print substr($5, 1, 5) }')
[ -n "$STAMP" ] || fail "no time in the log's line"
cat >"$APP/wyciszenia.json" <<'JSON'
[ { "serwer": "alfa", "urzadzenie": "drukarka-e2e", "do": "do odwołania" } ]
JSON
chmod 600 "$APP/wyciszenia.json"

start_dunst_capture

start_program
wait_for 60 "the first cycle" state_at_least cycles 1

say "the log stands beyond its limit: one notice and a hint line"
STALE="Log serwera alfa bez zmian od $STAMP"
wait_for 30 "the standing log's notice" q_is "len([c for c in N if c['summary'] == '$STALE'])" 1
STALE_ID=$(q "[c for c in N if c['summary'] == '$STALE'][0]['id']")
wait_for 10 "the hint line" sh -c "python3 -c 'import json,sys; sys.exit(0 if sys.argv[2] in json.load(open(sys.argv[1]))[\"trayHint\"] else 1)' '$STATE' 'alfa: log bez zmian od $STAMP'"
CYCLES=$(state_field cycles)
wait_for 30 "three more cycles" state_at_least cycles $((CYCLES + 3))
[ "$(q "len([c for c in N if c['summary'] == '$STALE'])")" = 1 ] || fail "told more than once"
[ "$(q "$STALE_ID in C")" = False ] || fail "withdrawn while the log still stands"
sleep 0.5
shot reguly-log-stoi

say "the muted device logs: the log grows, the notice goes, and nothing names the device"
agent_line "drukarka-e2e" "brak papieru" >>"$MONIT_LOG"
wait_for 30 "the muted device's line in the event pane" state_has "drukarka-e2e port 1 Brak odpowiedzi :brak papieru"
wait_for 15 "the standing log's notice withdrawn" q_is "$STALE_ID in C" True
hint_has() { state_field trayHint | grep -qF -- "$1"; }
wait_for 10 "no hint line for the log" sh -c "! python3 -c 'import json,sys; sys.exit(0 if \"log bez zmian\" in json.load(open(sys.argv[1]))[\"trayHint\"] else 1)' '$STATE'"
hint_has "Wyciszone urządzenia: 1" || fail "the hint does not count the muted device: $(state_field trayHint)"
say "its repeat: shown again, still no notice"
sleep 1.1
agent_line "drukarka-e2e" "brak papieru" >>"$MONIT_LOG"
shown_twice() {
  python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["events"]; sys.exit(0 if e.count(sys.argv[2]) >= 2 else 1)' \
    "$STATE" "alfa -> drukarka-e2e port 1 Brak odpowiedzi :brak papieru"
}
wait_for 30 "the repeat in the event pane" shown_twice

say "another device's event still gets its notice, without the muted one"
agent_line "switch-e2e" "port w dół" >>"$MONIT_LOG"
wait_for 30 "the switch's notice" q_is "len([c for c in N if 'switch-e2e' in c['body']])" 1
[ "$(q "len([c for c in N if 'drukarka-e2e' in c['body'] or 'drukarka-e2e' in c['summary']])")" = 0 ] \
  || fail "a notice names the muted device: $(q "[c['body'] for c in N if 'drukarka-e2e' in c['body']]")"
sleep 0.5
shot reguly-wyciszone

python3 "$E2E_DIR/notify_calls.py" "$CAP" >"$E2E_ARTIFACTS/notifications.jsonl"
kill -TERM "$PROGRAM_PID"
wait_for 10 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
say "passed"
