#!/usr/bin/env bash
# The program's notifications on a real notification server: dunst on a private session bus, every
# Notify and CloseNotification on that bus captured with dbus-monitor. Two servers out of reach in
# the same cycles give two notices (after three failed cycles) and no generic error notice; one
# comes back: its notice becomes "znów odpowiada" and the other's stays; an event notice names the
# server, the device and the text, and opening the window withdraws it. Then the test's own
# notification server (fake_notifyd) takes the bus, to invoke "Potwierdź", which acknowledges the
# device and withdraws its notice.
# Usage: e2e_notify.sh PROGRAM DEMO_AGENT FAKE_NOTIFYD
PROGRAM=$1
AGENT=$2
NOTIFYD=$3
. "$(dirname "$0")/e2e_lib.sh"

for tool in dbus-daemon dbus-monitor dunst; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done

start_x
start_nginx
prepare_app
BETA_PORT=$(free_port)
GAMMA_PORT=$(free_port)
"$AGENT" --write-config "$APP" --slot 1 --server-name "alfa" --address "127.0.0.1:$NGINX_PORT" \
  --login monitor --password 'Tajne#e2e' --ssl --ca-file "$NGINX_CA" --test-time 1 --repeat-time 5 \
  --connect-timeout 1000 --sound 0 --historia 0
# Nothing listens on their ports yet: every download is refused at once.
"$AGENT" --write-config "$APP" --slot 2 --server-name "beta" --address "127.0.0.1:$BETA_PORT" --login m --password p
"$AGENT" --write-config "$APP" --slot 3 --server-name "gamma" --address "127.0.0.1:$GAMMA_PORT" --login m --password p

start_dunst_capture
notices() { q "len([c for c in N if c['summary'] == '$1'])"; }
notice_field() { q "[c for c in N if c['summary'] == '$1'][-1]['$2']"; }

start_program
wait_for 60 "the first cycle" state_at_least cycles 1

say "beta and gamma out of reach in the same cycles: a notice each after three cycles, nothing else"
LOST_BETA='Serwer „beta” nie odpowiada'
LOST_GAMMA='Serwer „gamma” nie odpowiada'
wait_for 60 "the two notices" q_is "len([c for c in N if c['summary'] in ('$LOST_BETA', '$LOST_GAMMA')])" 2
[ "$(state_field cycles)" -ge 3 ] || fail "told before the third failed cycle ($(state_field cycles) cycles)"
state_has "beta: brak połączenia od " || fail "no hint line for beta"
state_has "gamma: brak połączenia od " || fail "no hint line for gamma"
BETA_ID=$(notice_field "$LOST_BETA" id)
GAMMA_ID=$(notice_field "$LOST_GAMMA" id)
say "beta's notice $BETA_ID, gamma's $GAMMA_ID"
[ "$BETA_ID" != "$GAMMA_ID" ] || fail "one notice replaced the other"
q_is "[c for c in N if c['summary'] == '$LOST_BETA'][0]['hints'].get('urgency')" 2 \
  || fail "beta's notice is not critical: $(notice_field "$LOST_BETA" hints)"
CYCLES=$(state_field cycles)
wait_for 30 "three more cycles" state_at_least cycles $((CYCLES + 3))
[ "$(notices "$LOST_BETA")" = 1 ] && [ "$(notices "$LOST_GAMMA")" = 1 ] || fail "told more than once"
[ "$(q "len(N)")" = 2 ] || fail "other notices beside them: $(q "[c['summary'] + ' / ' + c['body'] for c in N]")"
sleep 0.5
shot notify-two-servers

say "beta answers again: its notice becomes \"znów odpowiada\", gamma's stays"
mkdir -p "$E2E_TMP/beta/velkor-monit-log"
: >"$E2E_TMP/beta/velkor-monit-log/monit_log.txt"
python3 -m http.server "$BETA_PORT" --bind 127.0.0.1 --directory "$E2E_TMP/beta" >"$E2E_TMP/beta.log" 2>&1 &
E2E_PIDS+=($!)
BACK_BETA='Serwer „beta” znów odpowiada'
wait_for 60 "beta's notice that it is back" q_is "len([c for c in N if c['summary'] == '$BACK_BETA'])" 1
[ "$(notice_field "$BACK_BETA" replaces_id)" = "$BETA_ID" ] || fail "not in place of beta's notice"
[ "$(notice_field "$BACK_BETA" expire)" -gt 0 ] || fail "the notice that beta is back does not go by itself"
wait_for 10 "no hint line for beta" sh -c "! grep -qF 'beta: brak' '$STATE'"
state_has "gamma: brak połączenia od " || fail "gamma's hint line went too"
CYCLES=$(state_field cycles)
wait_for 30 "two more cycles" state_at_least cycles $((CYCLES + 2))
[ "$(q "$GAMMA_ID in C")" = False ] || fail "gamma's notice was withdrawn"

say "an event: its notice names the server, the device and the text"
agent_line "router-e2e" "łącze w dół" >>"$MONIT_LOG"
EVENT_BODY='alfa: router-e2e port 1 Brak odpowiedzi :łącze w dół'
wait_for 30 "the event notice" q_is "len([c for c in N if c['body'] == '$EVENT_BODY'])" 1
EVENT_ID=$(q "[c for c in N if c['body'] == '$EVENT_BODY'][0]['id']")
[ "$(q "[c for c in N if c['body'] == '$EVENT_BODY'][0]['summary']")" = "Velkor Monitor" ] || fail "the event notice's title"
[ "$(q "[c for c in N if c['body'] == '$EVENT_BODY'][0]['hints']['urgency']")" = 2 ] || fail "a Down device is not critical"
[ "$(q "[c for c in N if c['body'] == '$EVENT_BODY'][0]['actions']")" = \
  "['default', 'Pokaż', 'potwierdz', 'Potwierdź', 'wycisz-urzadzenie', 'Wycisz urządzenie', 'wycisz1h', 'Wycisz na 1 h']" ] \
  || fail "the event notice's actions: $(q "[c for c in N if c['body'] == '$EVENT_BODY'][0]['actions']")"
[ "$(q "len([c for c in N if 'Wykryto błąd' in c['body']])")" = 0 ] || fail "a generic error notice"
sleep 0.5
shot notify-event

say "opening the window withdraws the event notice, not gamma's"
show_from_tray
wait_for 10 "the event notice withdrawn" q_is "$EVENT_ID in C" True
[ "$(q "$GAMMA_ID in C")" = False ] || fail "gamma's notice was withdrawn with it"
sleep 0.5
shot notify-window-open
close_window "$(main_window)"
wait_for 15 "the window back in the tray" state_is visible False

say "the test's own server takes the bus: \"Potwierdź\" acknowledges the device"
kill "$DUNST_PID"
server_down() { ! server_up; }
wait_for 10 "dunst gone" server_down
NOTIFY_LOG="$E2E_TMP/notify.jsonl"
"$NOTIFYD" "$NOTIFY_LOG" "$E2E_TMP/notify.trigger" >"$E2E_TMP/notifyd.log" 2>&1 &
NOTIFYD_PID=$!
E2E_PIDS+=($NOTIFYD_PID)
wait_for 10 "the test's notification server" test -e "$NOTIFY_LOG"
sleep 1
agent_line "switch-e2e" "port w dół" >>"$MONIT_LOG"
wait_for 30 "the second event's notice" grep -qF '"body":"alfa: switch-e2e port 1 Brak odpowiedzi :port w dół"' "$NOTIFY_LOG"
grep -F 'switch-e2e' "$NOTIFY_LOG" | grep -qF '"potwierdz"' || fail "no \"Potwierdź\" on it: $(tail -1 "$NOTIFY_LOG")"
SWITCH_ID=$(python3 -c 'import json,sys; print([json.loads(l) for l in open(sys.argv[1])][-1]["id"])' "$NOTIFY_LOG")
echo "action potwierdz" >"$E2E_TMP/notify.trigger"
kill -USR1 "$NOTIFYD_PID"
acknowledged() {
  python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["status"]; sys.exit(0 if any(sys.argv[2] in l and l.endswith("[potwierdzone]") for l in s.splitlines()) else 1)' "$STATE" "$1"
}
wait_for 15 "the device acknowledged in the status pane" acknowledged switch-e2e
# The fake server's ids count from 1 again: the close is the last call on the bus.
wait_for 10 "its notice withdrawn" q_is "C[-1] if C else 0" "$SWITCH_ID"
state_has "router-e2e" || fail "the other device left the status pane"

python3 "$E2E_DIR/notify_calls.py" "$CAP" >"$E2E_ARTIFACTS/notifications.jsonl"
cp "$NOTIFY_LOG" "$E2E_ARTIFACTS/notify.jsonl"
kill -TERM "$PROGRAM_PID"
wait_for 10 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
say "passed"
