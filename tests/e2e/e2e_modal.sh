#!/usr/bin/env bash
# Nothing the user opens stops the monitoring. One server answers every request only after a delay
# longer than the interval, one answers at once. Each of the boxes a user can open from the window
# (the "Zapisz" file box, the "Wyczyść" question, an error box, the status pane's menu, the options
# dialog) is opened while a download of the slow server is in flight and kept open for more than
# three intervals: cycles go on at their interval behind it, and an event that comes to the healthy
# server meanwhile shows in the event pane before the box is closed.
# Usage: e2e_modal.sh PROGRAM DEMO_AGENT
PROGRAM=$1
AGENT=$2
. "$(dirname "$0")/e2e_lib.sh"

SLOW_DELAY=5           # seconds the slow server holds every request
INTERVAL_MS=2100       # TestTime=1
HOLD_MS=$((3 * INTERVAL_MS + 700))  # a box stays open at least this long
HOLD_LIMIT=40          # and at most this long while the cycles and the event are awaited

start_x
start_nginx
SLOW_PORT=$(free_port)
SLOW_LOG="$E2E_TMP/slow.log"
/usr/bin/python3 "$(dirname "$0")/fault_server.py" "$SLOW_PORT" slow "$SLOW_DELAY" >"$SLOW_LOG" 2>&1 &
E2E_PIDS+=($!)
wait_for 10 "the slow server" bash -c "echo > /dev/tcp/127.0.0.1/$SLOW_PORT"

prepare_app
# The read time-out is twice ConnectTimeout: 14 s, well beyond the slow server's 5 s; the bound of a
# whole download is 30 s at this interval.
cat >"$APP/config.ini" <<INI
[0]
TestTime=1
RepeatTime=5
ConnectTimeout=7000
Historia=8
Sound=0
Minimalizuj=1
CAFile=$NGINX_CA
INI
"$AGENT" --write-config "$APP" --slot 1 --server-name "zdrowy" --address "127.0.0.1:$NGINX_PORT" \
  --login monitor --password 'Tajne#e2e' --ssl
"$AGENT" --write-config "$APP" --slot 2 --server-name "wolny" --address "127.0.0.1:$SLOW_PORT" \
  --login monitor --password x
agent_line "router-hist" "dawna awaria" 1800 >>"$MONIT_LOG"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
slow_count() { grep -c "^$1 " "$SLOW_LOG" 2>/dev/null || true; }
# A request of the slow server has come and is not answered yet.
slow_in_flight() { [ "$(slow_count begin)" -gt "$(slow_count end)" ]; }
# next_slow_request: waits until the slow server's next request comes, then 0.3 s more.
next_slow_request() {
  local n end=$((SECONDS + 30))
  n=$(slow_count begin)
  while [ "$(slow_count begin)" -le "$n" ]; do
    [ $SECONDS -lt $end ] || fail "no new request to the slow server within 30 s"
    sleep 0.05
  done
  sleep 0.3
}
cycles() { state_field cycles || echo 0; }
# visible_window ID: the window is still on screen.
visible_window() { xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; }
# named_window REGEX: a visible window of the program with that title (--all: both conditions).
named_window() { xdotool search --all --onlyvisible --pid "$PROGRAM_PID" --name "$1" 2>/dev/null | head -1 | grep .; }
# The window's client area on screen.
client_x() { xwininfo -id "$WIN" | awk '/Absolute upper-left X/ {print $4}'; }
client_y() { xwininfo -id "$WIN" | awk '/Absolute upper-left Y/ {print $4}'; }
click_client() { xdotool mousemove $(( $(client_x) + $1 )) $(( $(client_y) + $2 )) click "${3:-1}"; }
# Toolbar buttons (client coordinates of their middles): left group from the left edge.
click_konfiguracja() { click_client 60 22; }
click_wyczysc() { click_client 166 22; }
click_zapisz() { click_client 272 22; }
# The status pane: below the event pane (435 px), above the status bar.
rightclick_status() { click_client 400 540 3; }

start_program
say "first cycles: the healthy server's history"
wait_for 60 "the history in the event pane" state_has "zdrowy -> router-hist port 1 Brak odpowiedzi :dawna awaria"
wait_for 30 "a request to the slow server" sh -c "grep -q '^begin ' '$SLOW_LOG'"
show_from_tray
WIN=$(main_window)
wait_for 10 "the window mapped" visible_window "$WIN"

FAILURES=()
failed() { say "FAIL: $*"; FAILURES+=("$*"); }

# hold_box NAME BOX: the box is open while the slow server's download is in flight. Keeps it open
# for more than three intervals, until two more cycles have run and a new event of the healthy
# server shows (at most HOLD_LIMIT seconds); records what did not happen.
hold_box() {
  local name=$1 box=$2 t0 c0 c1 dev="modal-$1" shown=0 grown=0 end
  t0=$(now_ms)
  c0=$(cycles)
  sleep 0.3
  shot "modal-$name"
  agent_line "$dev" "zdarzenie przy otwartym oknie" >>"$MONIT_LOG"
  end=$((SECONDS + HOLD_LIMIT))
  while [ $SECONDS -lt $end ]; do
    state_at_least cycles $((c0 + 2)) && grown=1
    state_has "zdrowy -> $dev port 1" && shown=1
    [ $grown = 1 ] && [ $shown = 1 ] && [ $(( $(now_ms) - t0 )) -ge $HOLD_MS ] && break
    visible_window "$box" || break
    sleep 0.2
  done
  c1=$(cycles)
  local open_ms=$(( $(now_ms) - t0 ))
  shot "modal-$name-held"
  say "$name: open ${open_ms} ms, cycles $c0 -> $c1, new event shown: $([ $shown = 1 ] && echo yes || echo no)"
  if ! visible_window "$box"; then
    failed "$name: the box closed by itself after ${open_ms} ms"
    return
  fi
  [ $grown = 1 ] || failed "$name: cycles went from $c0 to $c1 in ${open_ms} ms with the box open (expected +2)"
  [ $shown = 1 ] || failed "$name: the healthy server's new event did not show in ${open_ms} ms with the box open"
}

# dismiss NAME BOX HOW: closes the box with a key, or with a click on "Anuluj" (HOW=anuluj), and
# waits until it is gone.
dismiss() {
  # a menu (override-redirect) is never activated: it has the keyboard already
  xwininfo -id "$2" | grep -q "Override Redirect State: yes" ||
    timeout 5 xdotool windowactivate --sync "$2" 2>/dev/null || true
  if [ "$3" = anuluj ]; then
    # "Anuluj" is the rightmost button of the bottom bar (the options dialog answers no Escape)
    local x y w h
    x=$(xwininfo -id "$2" | awk '/Absolute upper-left X/ {print $4}')
    y=$(xwininfo -id "$2" | awk '/Absolute upper-left Y/ {print $4}')
    w=$(xwininfo -id "$2" | awk '/Width:/ {print $2}')
    h=$(xwininfo -id "$2" | awk '/Height:/ {print $2}')
    xdotool mousemove $((x + w - 50)) $((y + h - 20)) click 1
  else
    xdotool key "$3"
  fi
  wait_for 15 "the $1 box closed" sh -c "! xwininfo -id $2 2>/dev/null | grep -q IsViewable"
}

# close_box NAME BOX HOW: closes the box; then the event must show (it may have waited for the box).
close_box() {
  dismiss "$@"
  wait_for 60 "the event of $1 after the box closed" state_has "zdrowy -> modal-$1 port 1"
}

# open_in_flight NAME FIND OPEN HOW: opens a box (OPEN) while a download of the slow server is in
# flight and prints its id (FIND prints it once the box is up). A box that came only once that
# download had ended is closed (HOW, as dismiss does) and opened again.
open_in_flight() {
  local name=$1 find=$2 open=$3 how=$4 try box end
  for try in 1 2 3; do
    next_slow_request
    $open
    box=""
    end=$((SECONDS + 20))
    until box=$($find); do
      [ $SECONDS -lt $end ] || fail "$name: the box did not open"
      sleep 0.1
    done
    if slow_in_flight; then
      echo "$box"
      return 0
    fi
    say "$name: the slow download ended before the box was up; again"
    dismiss "$name" "$box" "$how"
  done
  fail "$name: could not open the box while the slow server's download was in flight"
}

file_box() { named_window '^Zapisz$'; }
# the question and the error box both carry the program's name
message_box() { named_window '^VelkorMonitor$'; }
options_box() { named_window '^Konfiguracja$'; }
# the menu: an override-redirect window of the program (its window type says nothing more)
status_menu() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$PROGRAM_PID" 2>/dev/null); do
    xwininfo -id "$w" 2>/dev/null | grep -q "Override Redirect State: yes" || continue
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q TOOLTIP && continue
    echo "$w"
    return 0
  done
  return 1
}

# raise_error: "Zapisz", a path in /sys (where no file can be made, even by root), Enter: the
# program's error box. (A folder of many entries, such as /proc, keeps the name box's completion busy
# enough to lose keys.)
raise_error() {
  local dlg end=$((SECONDS + 20))
  click_zapisz
  until dlg=$(file_box); do
    [ $SECONDS -lt $end ] || fail "error box: no file box"
    sleep 0.1
  done
  timeout 5 xdotool windowactivate --sync "$dlg" 2>/dev/null || true
  xdotool key ctrl+a
  xdotool type --delay 30 "/sys/velkor-e2e-zapis.txt"
  xdotool key Return
}

say "the \"Zapisz\" file box"
BOX=$(open_in_flight zapisz file_box click_zapisz Escape)
hold_box zapisz "$BOX"
close_box zapisz "$BOX" Escape

say "the \"Wyczyść\" question"
BOX=$(open_in_flight wyczysc message_box click_wyczysc Escape)
hold_box wyczysc "$BOX"
close_box wyczysc "$BOX" Escape
state_has "zdrowy -> router-hist port 1" || fail "the panes were cleared although the question was declined"

say "an error box: saving where nothing can be written"
BOX=$(open_in_flight blad message_box raise_error Return)
file_box >/dev/null && fail "the file box is still open beside the error box"
hold_box blad "$BOX"
close_box blad "$BOX" Return

say "the status pane's menu"
BOX=$(open_in_flight menu status_menu rightclick_status Escape)
hold_box menu "$BOX"
close_box menu "$BOX" Escape

say "the options dialog"
BOX=$(open_in_flight konfiguracja options_box click_konfiguracja anuluj)
hold_box konfiguracja "$BOX"
close_box konfiguracja "$BOX" anuluj

if [ ${#FAILURES[@]} -gt 0 ]; then
  for f in "${FAILURES[@]}"; do say "failed: $f"; done
  fail "${#FAILURES[@]} check(s) failed"
fi
say "passed"
