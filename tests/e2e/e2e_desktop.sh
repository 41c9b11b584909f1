#!/usr/bin/env bash
# The real program on a desktop with a window manager that draws frames: the window comes back where
# it was left (three start and exit rounds, with and without a window manager), a close with
# Minimalizuj=0 ends the program at once (with 1 it hides the window in the tray), the window keeps
# answering while a server trickles, and SIGTERM ends the program with its record stored, window
# shown or hidden, also in the middle of a cycle.
# Usage: e2e_desktop.sh PROGRAM DEMO_AGENT
PROGRAM=$1
AGENT=$2
. "$(dirname "$0")/e2e_lib.sh"

start_x
start_nginx

say "a first start with no server opens the options on their server page"
FIRST="$E2E_TMP/first"
mkdir -p "$FIRST"
cp "$PROGRAM" "$FIRST/velkor-monitor"
VELKOR_TEST_STATE="$E2E_TMP/first-state.json" "$FIRST/velkor-monitor" >"$E2E_TMP/first.log" 2>&1 &
FIRST_PID=$!
E2E_PIDS+=($FIRST_PID)
wait_for 30 "the options dialog at a first start" sh -c "xdotool search --onlyvisible --pid $FIRST_PID --name '^Konfiguracja\$'"
sleep 0.5
shot first-start
kill -TERM "$FIRST_PID"
wait_for 10 "the first start to end" sh -c "! kill -0 $FIRST_PID"

prepare_app
"$AGENT" --write-config "$APP" --server-name "alfa" --address "127.0.0.1:$NGINX_PORT" \
  --login monitor --password 'Tajne#e2e' --ssl --ca-file "$NGINX_CA" --test-time 1 --repeat-time 5 \
  --connect-timeout 1000 --sound 0
agent_line "router" "awaria" 60 >>"$MONIT_LOG"

# show_window: restores the window from the tray and prints its id once it is mapped.
show_window() {
  show_from_tray
  local w; w=$(main_window)
  wait_for 10 "the window mapped" sh -c "xwininfo -id $w | grep -q IsViewable"
  sleep 0.5
  echo "$w"
}

# hide_window WINDOW: back to the tray, by the user's close request or, without a window manager to
# ask, by the toolbar's "Do ikonki".
hide_window() {
  if [ -n "${NO_WM:-}" ]; then
    local x y
    x=$(xwininfo -id "$1" | awk '/Absolute upper-left X/ {print $4}')
    y=$(xwininfo -id "$1" | awk '/Absolute upper-left Y/ {print $4}')
    xdotool mousemove $((x + 916 - 5 - 2 - 30 - 91)) $((y + 5 + 17)) click 1
  else
    close_window "$1"
  fi
}

# exit_round SHOW: one start and exit; SHOW=1 restores the window first and checks where its frame is.
exit_round() {
  start_program
  wait_for 60 "a first cycle" state_at_least cycles 1
  # In the tray means nothing on the desktop: no empty frame mapped behind the program's back.
  sleep 1
  xwininfo -id "$(main_window)" | grep -q 'IsUnMapped' || fail "the window is mapped while in the tray"
  if [ "$1" = 1 ]; then
    local w corner
    w=$(show_window)
    corner=$(frame_corner "$w")
    say "frame corner on screen: $corner (stored: $(ini_value _OknoLeft) $(ini_value _OknoTop))"
    [ "$corner" = "$EXPECT_LEFT $EXPECT_TOP" ] || fail "the frame stands at $corner, not at $EXPECT_LEFT $EXPECT_TOP"
    shot "window-$EXPECT_LEFT-$EXPECT_TOP"
    hide_window "$w"
    wait_for 15 "the window hidden in the tray" state_is visible False
  fi
  exit_through_tray_menu
  wait_for 20 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
  [ "$(ini_value _OknoLeft) $(ini_value _OknoTop)" = "$EXPECT_LEFT $EXPECT_TOP" ] \
    || fail "stored $(ini_value _OknoLeft) $(ini_value _OknoTop) instead of $EXPECT_LEFT $EXPECT_TOP"
}

say "the window's frame comes back where it was: three rounds under openbox"
set_ini_value _OknoLeft 100
set_ini_value _OknoTop 60
EXPECT_LEFT=100 EXPECT_TOP=60
exit_round 1
exit_round 0
exit_round 1

say "a window dragged by the user is stored by its frame and comes back there"
start_program
wait_for 60 "a first cycle" state_at_least cycles 1
WIN=$(show_window)
# openbox moves the frame to the given corner
xdotool windowmove --sync "$WIN" 210 140 2>/dev/null || true
sleep 0.5
read -r EXPECT_LEFT EXPECT_TOP < <(frame_corner "$WIN")
say "moved to $EXPECT_LEFT $EXPECT_TOP"
close_window "$WIN"
wait_for 15 "the window hidden in the tray" state_is visible False
exit_through_tray_menu
wait_for 20 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
[ "$(ini_value _OknoLeft) $(ini_value _OknoTop)" = "$EXPECT_LEFT $EXPECT_TOP" ] || fail "the dragged position was not stored"
exit_round 1

say "a close with Minimalizuj=0 ends the program at once, its frame's corner and pane height stored"
rm -f "$APP/lastlog.txt"
set_ini_value Minimalizuj 0
set_ini_value _Memo1 435
start_program
wait_for 60 "a first cycle" state_at_least cycles 1
WIN=$(show_window)
xdotool windowmove --sync "$WIN" 260 170 2>/dev/null || true
sleep 0.5
read -r EXPECT_LEFT EXPECT_TOP < <(frame_corner "$WIN")
say "moved to $EXPECT_LEFT $EXPECT_TOP"
# the splitter's handle (border 5, toolbar 34, event pane 435 px) dragged 100 px up
X=$(xwininfo -id "$WIN" | awk '/Absolute upper-left X/ {print $4}')
Y=$(xwininfo -id "$WIN" | awk '/Absolute upper-left Y/ {print $4}')
HANDLE=$((Y + 5 + 34 + 435 + 2))
xdotool mousemove $((X + 400)) $HANDLE mousedown 1
for step in 1 2 3 4 5; do xdotool mousemove $((X + 400)) $((HANDLE - 20 * step)); sleep 0.1; done
xdotool mouseup 1
sleep 0.3
shot minimalizuj0-before-close
close_window "$WIN"
T0=$(date +%s%N)
wait_for 10 "the program to end after the close" sh -c "! kill -0 $PROGRAM_PID"
say "ended $(( ($(date +%s%N) - T0) / 1000000 )) ms after the close"
[ "$(ini_value _OknoLeft) $(ini_value _OknoTop)" = "$EXPECT_LEFT $EXPECT_TOP" ] \
  || fail "stored $(ini_value _OknoLeft) $(ini_value _OknoTop) instead of $EXPECT_LEFT $EXPECT_TOP"
[ "$(ini_value _Memo1)" = 335 ] || fail "stored pane height $(ini_value _Memo1) instead of 335"
[ -e "$APP/lastlog.txt" ] && fail "a close wrote lastlog.txt (only the exit command does)"

say "with Minimalizuj=1 the same close hides the window in the tray and the program runs on"
set_ini_value Minimalizuj 1
start_program
wait_for 60 "a first cycle" state_at_least cycles 1
WIN=$(show_window)
close_window "$WIN"
wait_for 15 "the window hidden in the tray" state_is visible False
wait_for 15 "the tray icon" state_is trayShown True
C=$(state_field cycles)
wait_for 30 "two more cycles after the close" state_at_least cycles $((C + 2))
kill -0 "$PROGRAM_PID" || fail "the program ended"
[ -e "$APP/lastlog.txt" ] && fail "a close to the tray wrote lastlog.txt"
exit_through_tray_menu
wait_for 20 "the program to end" sh -c "! kill -0 $PROGRAM_PID"

say "negative corners stay as they are"
set_ini_value _OknoLeft -30
set_ini_value _OknoTop -12
EXPECT_LEFT=-30 EXPECT_TOP=-12
exit_round 0
exit_round 1

say "without a window manager the corner is the window's own"
kill "$WM_PID"
wait_for 10 "openbox gone" sh -c "! kill -0 $WM_PID"
NO_WM=1
set_ini_value _OknoLeft 150
set_ini_value _OknoTop 90
EXPECT_LEFT=150 EXPECT_TOP=90
exit_round 1
exit_round 1
NO_WM=
openbox --sm-disable >>"$E2E_TMP/openbox.log" 2>&1 &
E2E_PIDS+=($!)
wait_for 10 "openbox again" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'

say "SIGTERM with the window shown: the record is stored and the program ends"
rm -f "$APP/lastlog.txt"
set_ini_value _OknoLeft 120
set_ini_value _OknoTop 70
start_program
wait_for 60 "a first cycle" state_at_least cycles 1
WIN=$(show_window)
T0=$(date +%s%N)
kill -TERM "$PROGRAM_PID"
wait_for 10 "the program to end after SIGTERM" sh -c "! kill -0 $PROGRAM_PID"
say "ended $(( ($(date +%s%N) - T0) / 1000000 )) ms after SIGTERM"
iconv -f CP1250 -t UTF-8 "$APP/lastlog.txt" | grep -qF "alfa -> router port 1 Brak odpowiedzi :awaria" \
  || fail "lastlog.txt lacks the pane's event"
[ "$(ini_value _OknoLeft) $(ini_value _OknoTop)" = "120 70" ] || fail "geometry not stored on SIGTERM"

say "SIGHUP with the window in the tray"
rm -f "$APP/lastlog.txt"
start_program
wait_for 60 "a first cycle" state_at_least cycles 1
kill -HUP "$PROGRAM_PID"
wait_for 10 "the program to end after SIGHUP" sh -c "! kill -0 $PROGRAM_PID"
[ -s "$APP/lastlog.txt" ] || fail "no lastlog.txt after SIGHUP"

say "one server trickles, four answer: the window keeps answering"
TRICKLE_PORT=$(free_port)
/usr/bin/python3 "$(dirname "$0")/fault_server.py" "$TRICKLE_PORT" trickle >"$E2E_TMP/trickle.log" 2>&1 &
E2E_PIDS+=($!)
wait_for 10 "the trickling server" bash -c "echo > /dev/tcp/127.0.0.1/$TRICKLE_PORT"
"$AGENT" --write-config "$APP" --slot 2 --server-name "wolny" --address "127.0.0.1:$TRICKLE_PORT" \
  --login monitor --password x --test-time 1 --repeat-time 5 --connect-timeout 1000 --sound 0
for slot in 3 4 5; do
  "$AGENT" --write-config "$APP" --slot $slot --server-name "serwer $slot" --address "127.0.0.1:$NGINX_PORT" \
    --login monitor --password 'Tajne#e2e' --ssl --ca-file "$NGINX_CA" --test-time 1 --repeat-time 5 \
    --connect-timeout 1000 --sound 0
done
rm -f "$APP/lastlog.txt"
start_program
WIN=""
wait_for 30 "the tray icon" state_is trayShown True
WIN=$(show_window)
# the first cycle waits on the trickling server (up to its 30 s bound); the window must answer meanwhile
PING=$(/usr/bin/python3 "$(dirname "$0")/wm_ping.py" "$WIN" 8 20)
say "while a server trickles: $PING (ms)"
echo "$PING" >"$E2E_ARTIFACTS/wm-ping.txt"
# The window answers within 100 ms; on a loaded machine the scheduler alone may delay a rare
# answer, so a few are let pass while none may come near a freeze.
read -r _ COUNT _ MEDIAN _ MAX _ SLOW <<<"$PING"
/usr/bin/python3 -c "import sys; sys.exit(0 if float('$MAX') < 500 and $SLOW * 100 <= $COUNT else 1)" \
  || fail "the window took up to $MAX ms to answer while a server trickled ($SLOW of $COUNT over 100 ms)"
shot trickle-window

say "SIGTERM inside that cycle: the cycle reports without an error for the cut download, the record is stored, the program ends at once"
T0=$(date +%s%N)
kill -TERM "$PROGRAM_PID"
wait_for 10 "the program to end after SIGTERM" sh -c "! kill -0 $PROGRAM_PID"
MS=$(( ($(date +%s%N) - T0) / 1000000 ))
say "ended $MS ms after SIGTERM"
[ "$MS" -lt 3000 ] || fail "SIGTERM inside a cycle took $MS ms"
# A download cut short because the program ends is no failure of its server: no error line.
if iconv -f CP1250 -t UTF-8 "$APP/lastlog.txt" | grep -qF "127.0.0.1:$TRICKLE_PORT/velkor-monit-log/monit_log.txt -> "; then
  fail "lastlog.txt holds an error line for the download the exit cut short"
fi
iconv -f CP1250 -t UTF-8 "$APP/lastlog.txt" | grep -qF "serwer 3 -> router" \
  || fail "lastlog.txt lacks the events of the servers that answered"
say "passed"
