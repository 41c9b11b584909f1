# Shared helpers of the whole-program tests. Every helper process is started here and ended by
# its process id in cleanup, also when a check fails.
set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)  # these scripts
E2E_TMP=$(mktemp -d /tmp/velkor-e2e.XXXXXX)
E2E_PIDS=()
E2E_ARTIFACTS=${E2E_ARTIFACTS:-$E2E_TMP/artifacts}
mkdir -p "$E2E_ARTIFACTS"
export DBUS_SESSION_BUS_ADDRESS=disabled:
export QT_QPA_PLATFORM=xcb
export LC_ALL=C.UTF-8
unset SESSION_MANAGER

e2e_cleanup() {
  local rc=$?
  if [ $rc -ne 0 ] && [ -n "${DISPLAY:-}" ]; then
    import -display "$DISPLAY" -window root "$E2E_ARTIFACTS/failure.png" 2>/dev/null || true
  fi
  for ((i=${#E2E_PIDS[@]}-1; i>=0; i--)); do kill "${E2E_PIDS[i]}" 2>/dev/null || true; done
  sleep 0.3
  for pid in "${E2E_PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  if [ -f "$E2E_TMP/nginx/nginx.pid" ]; then kill "$(cat "$E2E_TMP/nginx/nginx.pid")" 2>/dev/null || true; fi
  if [ $rc -ne 0 ]; then
    echo "e2e: failed; files kept in $E2E_TMP" >&2
  elif [ -z "${E2E_KEEP:-}" ]; then
    # keep only the artifacts
    find "$E2E_TMP" -mindepth 1 -maxdepth 1 ! -name artifacts -exec rm -rf {} + 2>/dev/null || true
  fi
  exit $rc
}
trap e2e_cleanup EXIT

say() { printf 'e2e: %s\n' "$*" >&2; }
fail() { say "FAIL: $*"; exit 1; }

# wait_for SECONDS DESCRIPTION COMMAND...: polls every 0.2 s until the command succeeds.
wait_for() {
  local limit=$1 what=$2; shift 2
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || fail "timed out after ${limit}s waiting for: $what"
    sleep 0.2
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_x() {
  local n
  for n in $(seq 91 190); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
  done
  Xvfb ":$n" -screen 0 1280x900x24 -nolisten tcp >"$E2E_TMP/xvfb.log" 2>&1 &
  E2E_PIDS+=($!)
  export DISPLAY=":$n"
  wait_for 15 "Xvfb on $DISPLAY" xdpyinfo
  # openbox may give up when the display is not quite ready yet: start it again then.
  local try wm
  for try in 1 2 3 4 5; do
    openbox --sm-disable >>"$E2E_TMP/openbox.log" 2>&1 &
    wm=$!
    WM_PID=$wm
    E2E_PIDS+=($wm)
    for _ in $(seq 25); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break 2
      kill -0 $wm 2>/dev/null || break
      sleep 0.2
    done
  done
  wait_for 10 "openbox" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
  trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true --transparent false \
    --tint 0x404040 >"$E2E_TMP/trayer.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for 10 "trayer" sh -c 'xdotool search --class trayer'
}

start_pulse() {
  export PULSE_RUNTIME_PATH="$E2E_TMP/pulse"
  mkdir -p "$PULSE_RUNTIME_PATH"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=false \
    -L "module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1" \
    -L "module-null-sink sink_name=t" >"$E2E_TMP/pulse.log" 2>&1 &
  E2E_PIDS+=($!)
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  wait_for 15 "pulseaudio" pactl info
  pactl set-default-sink t
}

# start_nginx: HTTPS with a demo CA made here, basic authentication, /velkor-monit-log/.
start_nginx() {
  local d="$E2E_TMP/nginx"
  mkdir -p "$d/www/velkor-monit-log" "$d/logs" "$d/tmp"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velkor e2e CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$d/srv.key" -out "$d/srv.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$d/ext.cnf"
  openssl x509 -req -in "$d/srv.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/ext.cnf" -out "$d/srv.pem" >/dev/null 2>&1
  printf 'monitor:%s\n' "$(openssl passwd -apr1 'Tajne#e2e')" >"$d/htpasswd"
  # nginx's workers run as another user: they read the password file and the served folder.
  chmod 755 "$E2E_TMP" "$d" "$d/www" "$d/www/velkor-monit-log"
  chmod 644 "$d/htpasswd"
  NGINX_PORT=$(free_port)
  cat >"$d/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $d/nginx.pid;
error_log $d/logs/error.log;
events { worker_connections 64; }
http {
  access_log $d/logs/access.log;
  client_body_temp_path $d/tmp; proxy_temp_path $d/tmp; fastcgi_temp_path $d/tmp;
  uwsgi_temp_path $d/tmp; scgi_temp_path $d/tmp;
  default_type text/plain;
  ${NGINX_HTTP_EXTRA:-}
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $d/srv.pem;
    ssl_certificate_key $d/srv.key;
    root $d/www;
    auth_basic "velkor";
    auth_basic_user_file $d/htpasswd;
  }
}
CONF
  nginx -c "$d/nginx.conf" -p "$d" >"$d/logs/stdout.log" 2>&1 &
  E2E_PIDS+=($!)
  NGINX_CA="$d/ca.pem"
  MONIT_LOG="$d/www/velkor-monit-log/monit_log.txt"
  : >"$MONIT_LOG"
  chmod 644 "$MONIT_LOG"
  wait_for 10 "nginx" curl -sf --cacert "$NGINX_CA" -u 'monitor:Tajne#e2e' \
    "https://127.0.0.1:$NGINX_PORT/velkor-monit-log/monit_log.txt"
}

# agent_line DEVICE MESSAGE [SECONDS_AGO]: one line in the agent's format, in Windows-1250.
agent_line() {
  local when; when=$(date -d "-${3:-0} seconds" '+%d.%m.%Y|%H:%M:%S')
  printf '%s|port 1|Brak odpowiedzi|%s|%s|0|\r\n' "$1" "$when" "$2" | iconv -f UTF-8 -t CP1250
}

# prepare_app: a portable program folder $APP holding a copy of $PROGRAM.
prepare_app() {
  APP="$E2E_TMP/app"
  mkdir -p "$APP"
  cp "$PROGRAM" "$APP/velkor-monitor"
}

# start_program: the program from $APP, writing its visible state to $STATE.
start_program() {
  STATE="$E2E_TMP/state.json"
  rm -f "$STATE"  # a state left by an earlier start would answer for this one
  export VELKOR_TEST_STATE="$STATE"
  "$APP/velkor-monitor" >"$E2E_TMP/program.log" 2>&1 &
  PROGRAM_PID=$!
  E2E_PIDS+=($PROGRAM_PID)
}

# state_at_least FIELD N: a number in the state file has reached N.
state_at_least() { [ "$(state_field "$1" || echo 0)" -ge "$2" ]; }
# events_at_least TEXT N: TEXT stands at least N times in the event pane.
events_at_least() {
  python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1]))["events"].count(sys.argv[2]) >= int(sys.argv[3]) else 1)' \
    "$STATE" "$1" "$2" 2>/dev/null
}

# state_has TEXT: the program's state file holds TEXT.
state_has() { grep -qF -- "$1" "$STATE" 2>/dev/null; }
state_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$STATE" "$1" 2>/dev/null; }
state_is() { [ "$(state_field "$1")" = "$2" ]; }

shot() { import -window root "$E2E_ARTIFACTS/$1.png"; say "screenshot $E2E_ARTIFACTS/$1.png"; }

# The main window's X id, from the state file.
main_window() { state_field window; }

# The tray host's panel (trayer also has small helper windows at the top left; its panel is the
# one at the bottom edge): prints "X Y", or fails while there is none.
tray_panel() {
  local tw x y
  for tw in $(xdotool search --class trayer 2>/dev/null); do
    x=$(xwininfo -id "$tw" 2>/dev/null | awk '/Absolute upper-left X/ {print $4}')
    y=$(xwininfo -id "$tw" 2>/dev/null | awk '/Absolute upper-left Y/ {print $4}')
    if [ -n "$x" ] && [ -n "$y" ] && [ "$y" -gt 100 ]; then
      echo "$x $y"
      return 0
    fi
  done
  return 1
}

# Clicks the first icon of the tray host with a button.
click_tray() {
  local pos
  wait_for 20 "the tray host's panel" tray_panel
  pos=$(tray_panel)
  xdotool mousemove $((${pos% *} + 12)) $((${pos#* } + 12)) click "$1"
}

# start_bus TYPE DIR: a D-Bus daemon of the test's own (TYPE session or system) listening in DIR/run,
# with no services started on demand; its address is then the first line of DIR/bus.addr.
start_bus() {
  local type=$1 dir=$2
  mkdir -p "$dir/run"
  chmod 700 "$dir/run"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>$type</type><listen>unix:dir=$dir/run</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --print-address=3 3>"$dir/bus.addr" 2>"$dir/bus.log" &
  E2E_PIDS+=($!)
  wait_for 10 "the $type bus" test -s "$dir/bus.addr"
}

# show_from_tray: clicks the tray icon until the window is shown. An icon that has just docked again
# (after an alert or a return to the tray) may miss a click on a loaded machine: it is tried again.
show_from_tray() {
  local try shown_by
  for try in 1 2 3 4 5; do
    click_tray 1
    shown_by=$((SECONDS + 4))
    until state_is visible True || [ $SECONDS -ge $shown_by ]; do sleep 0.2; done
    state_is visible True && return 0
  done
  fail "the window did not come out of the tray after five clicks"
}

# program_window TYPE: the id of a visible window of the program (PROGRAM_PID) whose _NET_WM_WINDOW_TYPE holds
# TYPE (DIALOG for a message box, MENU for the tray menu); balloons share the program's title.
program_window() {
  local w t
  # by process: a name search does not find the override-redirect menu
  for w in $(xdotool search --onlyvisible --pid "$PROGRAM_PID" 2>/dev/null); do
    t=$(xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null)
    case "$1" in
      # Qt's popup menus are override-redirect windows; balloons are tooltips.
      MENU) echo "$t" | grep -q OVERRIDE && ! echo "$t" | grep -q TOOLTIP || continue ;;
      *) echo "$t" | grep -q "$1" || continue ;;
    esac
    echo "$w"
    return 0
  done
  return 1
}

# wait_window TYPE SECONDS: waits for program_window TYPE and prints its id.
wait_window() {
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    program_window "$1" && return 0
    sleep 0.2
  done
  return 1
}

# exit_through_tray_menu: the tray menu's last item "Zakończ" (clicked with the mouse), then Yes in
# the confirmation box. The icon may still be docking after the window went to the tray, so the
# menu is tried again.
exit_through_tray_menu() {
  local try menu box X Y W H
  for try in 1 2 3 4 5; do
    sleep 1
    click_tray 3
    if ! menu=$(wait_window MENU 5); then
      xdotool key Escape
      continue
    fi
    sleep 0.3
    local geo
    if ! geo=$(xwininfo -id "$menu" 2>/dev/null); then
      continue  # the menu closed by itself meanwhile
    fi
    X=$(awk '/Absolute upper-left X/ {print $4}' <<<"$geo")
    Y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geo")
    W=$(awk '/Width:/ {print $2}' <<<"$geo")
    H=$(awk '/Height:/ {print $2}' <<<"$geo")
    xdotool mousemove $((X + W / 2)) $((Y + H - 12)) click 1
    if box=$(wait_window DIALOG 5); then
      shot exit-question
      # the window that had the keyboard focus has gone to the tray: give it to the box outright
      xdotool windowactivate --sync "$box" 2>/dev/null || true
      xdotool windowfocus --sync "$box" 2>/dev/null || true
      xdotool key Return
      sleep 2
      # the key went elsewhere: click "Tak", left of "Nie" at the bottom right of the box (the box
      # may still go meanwhile, the key having reached it late: then there is nothing to click)
      if program_window DIALOG >/dev/null && geo=$(xwininfo -id "$box" 2>/dev/null); then
        X=$(awk '/Absolute upper-left X/ {print $4}' <<<"$geo")
        Y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geo")
        W=$(awk '/Width:/ {print $2}' <<<"$geo")
        H=$(awk '/Height:/ {print $2}' <<<"$geo")
        xdotool mousemove $((X + W - 138)) $((Y + H - 24)) click 1 || true
      fi
      return 0
    fi
    xdotool key Escape
  done
  fail "no exit confirmation after five tries of the tray menu"
}

# frame_corner WINDOW: "X Y" of the window's outer top-left corner, its frame included (the client's
# corner less the frame extents that the window manager announces; none without a window manager).
frame_corner() {
  local x y ext l t
  x=$(xwininfo -id "$1" | awk '/Absolute upper-left X/ {print $4}')
  y=$(xwininfo -id "$1" | awk '/Absolute upper-left Y/ {print $4}')
  ext=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *//p')
  l=0; t=0
  if [ -n "$ext" ]; then
    l=$(echo "$ext" | cut -d, -f1 | tr -d ' ')
    t=$(echo "$ext" | cut -d, -f3 | tr -d ' ')
  fi
  echo "$((x - l)) $((y - t))"
}

# ini_value KEY: a key of section 0 of the program's config.ini.
ini_value() { awk -F= -v k="$1" '/^\[/ {s=$0} s=="[0]" && $1==k {print $2}' "$APP/config.ini"; }

# set_ini_value KEY VALUE: sets a key of section 0 while the program is not running.
set_ini_value() {
  /usr/bin/python3 - "$APP/config.ini" "$1" "$2" <<'PY'
import sys
path, key, value = sys.argv[1:]
lines = open(path, encoding="utf-8").read().split("\n")
out, section, done = [], None, False
for line in lines:
    if line.startswith("["):
        if section == "[0]" and not done:
            out.append(key + "=" + value); done = True
        section = line.strip()
    elif section == "[0]" and line.split("=", 1)[0] == key:
        line = key + "=" + value; done = True
    out.append(line)
if not done:
    if section != "[0]":
        out.append("[0]")
    out.append(key + "=" + value)
open(path, "w", encoding="utf-8").write("\n".join(out))
PY
}

# close_window WINDOW: the user's close request (alt+F4 through the window manager).
close_window() {
  xdotool windowactivate --sync "$1" 2>/dev/null || true
  sleep 0.3
  xdotool key alt+F4
}

# start_dunst_capture: a session bus of the test's own ($S, exported), every notification call on it
# captured by dbus-monitor ($CAP), and dunst as its notification server ($DUNST_PID). Then
#   q EXPRESSION        a Python expression over N (the program's Notify calls) and C (ids closed)
#   q_is EXPRESSION V   for wait_for
#   server_up           a notification server owns the name
start_dunst_capture() {
  say "a session bus of the test's own, watched by dbus-monitor"
  S="$E2E_TMP/session"
  mkdir -p "$S/run" "$S/config"
  start_bus session "$S"
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$S/bus.addr")
  CAP="$E2E_TMP/notifications.txt"
  dbus-monitor "type='method_call',interface='org.freedesktop.Notifications'" "type='method_return'" \
    "type='signal',interface='org.freedesktop.Notifications'" >"$CAP" 2>"$S/monitor.log" &
  E2E_PIDS+=($!)
  wait_for 10 "dbus-monitor" test -s "$CAP"

  say "dunst, the notification server"
  cat >"$S/config/dunstrc" <<'RC'
[global]
    font = DejaVu Sans 9
    width = 420
    offset = 10x40
    origin = top-right
[urgency_low]
    timeout = 10
[urgency_normal]
    timeout = 30
[urgency_critical]
    timeout = 0
RC
  XDG_CONFIG_HOME="$S/config" dunst -config "$S/config/dunstrc" >"$S/dunst.log" 2>&1 &
  DUNST_PID=$!
  E2E_PIDS+=($DUNST_PID)
  wait_for 15 "dunst on the bus" server_up
}
q() { python3 "$E2E_DIR/notify_calls.py" "$CAP" "$1"; }
q_is() { [ "$(q "$1")" = "$2" ]; }
server_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true'
}
