#!/usr/bin/env bash
# The real program in a desktop session with a session bus: its password read from a real keyring
# (gnome-keyring-daemon), its alerts sent to a notification service written for the test, which
# records every Notify call and clicks the notification's actions; a keyring that goes away gives
# one clear error line per cycle, a hint line and one notification that the keyring cannot give the
# password (never that the server is out of reach), and one more when it is back.
# Usage: e2e_session.sh PROGRAM DEMO_AGENT FAKE_NOTIFYD
PROGRAM=$1
AGENT=$2
NOTIFYD=$3
. "$(dirname "$0")/e2e_lib.sh"

for tool in dbus-daemon gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done

start_x
start_nginx
prepare_app
"$AGENT" --write-config "$APP" --server-name "alfa" --address "127.0.0.1:$NGINX_PORT" \
  --login monitor --password 'x' --ssl --ca-file "$NGINX_CA" --test-time 1 --repeat-time 5 \
  --connect-timeout 1000 --sound 0
agent_line "router" "stara awaria" 60 >>"$MONIT_LOG"

say "a session bus of the test's own, with no services started on demand"
S="$E2E_TMP/session"
mkdir -p "$S/home" "$S/data" "$S/config" "$S/cache" "$S/run"
start_bus session "$S"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$S/bus.addr")

# The keyring lives in the test's own home, never the user's.
keyring_env() {
  env -u DISPLAY HOME="$S/home" XDG_DATA_HOME="$S/data" XDG_CONFIG_HOME="$S/config" \
    XDG_CACHE_HOME="$S/cache" XDG_RUNTIME_DIR="$S/run" "$@"
}
keyring_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
keyring_down() { ! keyring_up; }
start_keyring() {
  # env itself, not the shell function: $! must be the daemon's own process
  printf '%s' 'haslo-peku' | env -u DISPLAY HOME="$S/home" XDG_DATA_HOME="$S/data" XDG_CONFIG_HOME="$S/config" \
    XDG_CACHE_HOME="$S/cache" XDG_RUNTIME_DIR="$S/run" \
    gnome-keyring-daemon --unlock --components=secrets --foreground >>"$S/keyring.log" 2>&1 &
  KEYRING_PID=$!
  E2E_PIDS+=($KEYRING_PID)
  wait_for 20 "the keyring on the bus" keyring_up
}
start_keyring

say "the server's password in the keyring, as the program keeps it there"
printf '%s' 'Tajne#e2e' | keyring_env secret-tool store --label=VelkorMonitor \
  xdg:schema org.qt.keychain user alfa server VelkorMonitor type plaintext
keyring_env secret-tool lookup xdg:schema org.qt.keychain user alfa server VelkorMonitor | grep -qx 'Tajne#e2e' \
  || fail "the keyring does not hold the password"
set_ini_value Keyring 1
/usr/bin/python3 - "$APP/config.ini" <<'PY'
import sys
path = sys.argv[1]
lines = open(path, encoding="utf-8").read().split("\n")
out, section = [], None
for line in lines:
    if line.startswith("["):
        section = line.strip()
    if section == "[1]" and line.startswith("Haslo="):
        line = "Haslo="
    out.append(line)
    if line == "[1]":
        out.append("HasloKeyring=1")
open(path, "w", encoding="utf-8").write("\n".join(out))
PY
grep -q '^HasloKeyring=1' "$APP/config.ini" || fail "no marker in config.ini"

say "a notification service written for the test"
NOTIFY_LOG="$E2E_TMP/notify.jsonl"
"$NOTIFYD" "$NOTIFY_LOG" "$E2E_TMP/notify.trigger" >"$E2E_TMP/notifyd.log" 2>&1 &
NOTIFYD_PID=$!
E2E_PIDS+=($NOTIFYD_PID)
wait_for 10 "the notification service" test -e "$NOTIFY_LOG"
trigger() { echo "$1" >"$E2E_TMP/notify.trigger"; kill -USR1 "$NOTIFYD_PID"; }
notified() { grep -c -F -- "$1" "$NOTIFY_LOG" 2>/dev/null || true; }

start_program
say "the first cycle downloads with the keyring's password"
wait_for 60 "the history event" state_has "alfa -> router port 1 Brak odpowiedzi :stara awaria"
state_has "Błąd:" && fail "the download failed: $(state_field events | grep 'Błąd' | head -1)"

say "a new event while in the tray goes to the notification service, not to a balloon"
agent_line "switch-e2e" "łącze w dół" >>"$MONIT_LOG"
wait_for 30 "the new event" state_has "alfa -> switch-e2e port 1 Brak odpowiedzi :łącze w dół"
wait_for 10 "a notification" grep -qF '"body":"alfa: switch-e2e port 1 Brak odpowiedzi :łącze w dół' "$NOTIFY_LOG"
grep -F '"summary":"Velkor Monitor"' "$NOTIFY_LOG" | grep -qF '"desktop-entry":"velkor-monitor"' \
  || fail "the notification lacks its title or desktop entry: $(tail -1 "$NOTIFY_LOG")"
[ "$(state_field balloonsShown)" = 0 ] || fail "a balloon beside the notification"
# The history's notice (the first cycle's) is still on screen: the new event replaces it.
python3 - "$NOTIFY_LOG" <<'PY' || fail "the event notice did not replace the history's: $(cat "$NOTIFY_LOG")"
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
history = [c for c in calls if "stara awaria" in c["body"]]
new = [c for c in calls if "switch-e2e" in c["body"]]
sys.exit(0 if history and new and new[0]["replaces_id"] == history[0]["id"]
         and "alfa: router port 1 Brak odpowiedzi :stara awaria" in new[0]["body"] else 1)
PY
cp "$NOTIFY_LOG" "$E2E_ARTIFACTS/notify.jsonl"

say "its action \"Pokaż\" (a click on it) restores the window"
trigger "action default"
wait_for 15 "the window shown" state_is visible True
sleep 0.5
shot session-window
WIN=$(main_window)
close_window "$WIN"
wait_for 15 "the window back in the tray" state_is visible False

say "the keyring goes away: one clear error line per cycle, no 401"
kill "$KEYRING_PID"
wait_for 20 "the keyring gone" keyring_down
CYCLES=$(state_field cycles)
wait_for 60 "three more cycles" state_at_least cycles $((CYCLES + 4))
keyring_errors() {
  /usr/bin/python3 - "$STATE" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
lines = [l for l in s["events"].split("\r\n") if "pęk" in l and "Błąd:" in l]
sys.exit(0 if len(lines) >= 3 and not any("401" in l for l in s["events"].split("\r\n")) else 1)
PY
}
wait_for 20 "keyring error lines in the pane" keyring_errors
say "$(state_field events | grep -m1 'pęk')"

say "the keyring's own state: a hint line and one notification, the server not out of reach"
wait_for 20 "the keyring notification" sh -c "grep -qF '\"summary\":\"Pęk kluczy niedostępny\"' '$NOTIFY_LOG'"
state_has "Pęk kluczy niedostępny: hasło serwera alfa" || fail "no tray hint line for the keyring"
sleep 5
[ "$(notified '"summary":"Pęk kluczy niedostępny"')" = 1 ] || fail "told more than once"
[ "$(notified 'nie odpowiada')" = 0 ] || fail "the server was told out of reach"
state_has "brak połączenia" && fail "a hint line that the server is out of reach"

say "the keyring back: told once"
start_keyring
wait_for 60 "the back-again notification" sh -c "grep -qF '\"summary\":\"Pęk kluczy znów dostępny\"' '$NOTIFY_LOG'"
wait_for 10 "no hint line for the keyring" sh -c "! grep -qF 'Pęk kluczy niedostępny' '$STATE'"
[ "$(notified '"summary":"Pęk kluczy znów dostępny"')" = 1 ] || fail "told more than once"

say "its action \"Wycisz na 1 h\" mutes the alerts"
trigger "action wycisz1h"
wait_for 15 "the mute stored" sh -c "grep -q '^Wyciszenie=' '$APP/config.ini'"
wait_for 15 "the mute in the hint" state_has "Powiadomienia wyciszone do "
COUNT=$(wc -l <"$NOTIFY_LOG")
agent_line "ups-e2e" "praca na baterii" >>"$MONIT_LOG"
wait_for 30 "the event while muted" state_has "alfa -> ups-e2e port 1 Brak odpowiedzi :praca na baterii"
sleep 2
[ "$(wc -l <"$NOTIFY_LOG")" = "$COUNT" ] || fail "a notification while muted"

cp "$NOTIFY_LOG" "$E2E_ARTIFACTS/notify.jsonl"
kill -TERM "$PROGRAM_PID"
wait_for 10 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
say "passed"
