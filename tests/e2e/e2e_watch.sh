#!/usr/bin/env bash
# The real program under Xvfb with a window manager, a tray host, a sound server and nginx:
# it reports an event, alerts in the tray with a sound, flashes when shown but not in use,
# and leaves lastlog.txt after an exit through the tray menu.
# Usage: e2e_watch.sh PROGRAM DEMO_AGENT
PROGRAM=$1
AGENT=$2
. "$(dirname "$0")/e2e_lib.sh"

start_x
start_pulse
start_nginx

# A portable program folder with its own config.ini.
prepare_app
sox -n -r 44100 -c 1 -b 16 "$APP/alert.wav" synth 1.5 sine 880 vol 0.8
"$AGENT" --write-config "$APP" --server-name "serwer e2e" --address "127.0.0.1:$NGINX_PORT" \
  --login monitor --password 'Tajne#e2e' --ssl --ca-file "$NGINX_CA" --test-time 1 --repeat-time 5 --connect-timeout 1000 \
  --sound 1 --sound-file "$APP/alert.wav"
agent_line "router-hist" "stara awaria" 1800 >>"$MONIT_LOG"

start_program

say "first cycle: history"
wait_for 60 "the history event in the event pane" state_has "serwer e2e -> router-hist port 1 Brak odpowiedzi :stara awaria"
state_has "---- historia - 8 h " || fail "no history header"
state_is trayShown True || fail "the tray icon is not shown"
state_is visible False || fail "the window should start in the tray"
state_has "Velkor Monitor" || fail "no tray hint"

say "a new event while in the tray: balloon, alert icon and sound"
parec --latency-msec=20 -d t.monitor --file-format=wav "$E2E_TMP/rec.wav" &
PAREC=$!
E2E_PIDS+=($PAREC)
sleep 0.5
agent_line "switch-e2e" "łącze w dół" >>"$MONIT_LOG"
wait_for 30 "the new event" state_has "serwer e2e -> switch-e2e port 1 Brak odpowiedzi :łącze w dół"
state_has "Wykryto zdarzenie monitoringu" || fail "no balloon text"
[ "$(state_field trayIconIndex)" = 1 ] || state_is trayAnimating True || fail "no alert icon"
sleep 0.5
shot tray-balloon
sleep 2
kill "$PAREC"; wait "$PAREC" 2>/dev/null || true
amp=$(sox "$E2E_TMP/rec.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
say "recorded maximum amplitude: $amp"
python3 -c "import sys; sys.exit(0 if float('$amp') > 0.2 else 1)" || fail "the alert sound did not reach the sound server"

say "restore from the tray"
show_from_tray
sleep 0.5
shot window
WIN=$(main_window)

say "shown but not in use: the window flashes"
xmessage -geometry +20+20 "inna aplikacja" &
XM=$!
E2E_PIDS+=($XM)
wait_for 10 "another window" sh -c 'xdotool search --name "^xmessage$"'
xdotool windowactivate --sync "$(xdotool search --name '^xmessage$' | head -1)" 2>/dev/null || true
agent_line "ups-e2e" "praca na baterii" >>"$MONIT_LOG"
wait_for 30 "the window asking for attention" sh -c "xprop -id $WIN _NET_WM_STATE | grep -q DEMANDS_ATTENTION"
kill "$XM" 2>/dev/null || true

say "close hides in the tray; exit through the tray menu"
xdotool windowactivate --sync "$WIN" 2>/dev/null || true
xdotool key --window "$WIN" alt+F4
wait_for 15 "the window hidden in the tray" state_is visible False
exit_through_tray_menu
wait_for 20 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
[ -s "$APP/lastlog.txt" ] || fail "no lastlog.txt"
iconv -f CP1250 -t UTF-8 "$APP/lastlog.txt" | grep -qF "switch-e2e port 1 Brak odpowiedzi :łącze w dół" \
  || fail "lastlog.txt lacks the event"
grep -q "^_OknoLeft=" "$APP/config.ini" || fail "geometry not stored"
say "passed"
