#!/usr/bin/env bash
# The real program on a Wayland desktop: sway on its headless backend with waybar's tray, a
# StatusNotifierItem host, on a session bus of the test's own. Through D-Bus: the item registers
# with the watcher, its tooltip is the hint, Activate opens the window, the menu
# (com.canonical.dbusmenu) holds the tray menu's entries and its "Zakończ" ends the program after
# the question; an alert sets the item's status to NeedsAttention with the alert image, and the
# next return to the tray is Active again. The window is driven with a virtual pointer and keyboard
# (the compositor's own input path): "Do ikonki", a click on the icon in waybar, the answer to the
# question. The stored corner of the window is left as it was. Then the same desktop at a scale of
# two: the window, the icon and both dialogs for a look at their sharpness.
# sway refuses to run as root: as root the test runs the desktop and the program as the
# unprivileged user velkor-e2e (made when missing).
# Usage: e2e_wayland.sh PROGRAM DEMO_AGENT
PROGRAM=$1
AGENT=$2
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"

SKIP=77
skip() { say "SKIP: $*"; trap - EXIT; rm -rf "$E2E_TMP" 2>/dev/null; for p in "${E2E_PIDS[@]}"; do kill "$p" 2>/dev/null; done; exit $SKIP; }

for tool in sway swaymsg waybar grim wtype dbus-daemon gdbus setpriv; do
  command -v "$tool" >/dev/null || skip "$tool is missing: sway cannot run here (packages sway, waybar, grim, wtype, qt6-wayland)"
done
ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 \
  || skip "Qt's Wayland platform plugin is missing (package qt6-wayland)"

# The desktop's user and its folders: the program, its config.ini and the session's runtime folder.
if [ "$(id -u)" = 0 ]; then
  WL_USER=velkor-e2e
  id "$WL_USER" >/dev/null 2>&1 || useradd --system --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$WL_USER" 2>/dev/null || skip "no unprivileged user for sway (useradd failed)"
  AS_USER=(setpriv --reuid="$WL_USER" --regid="$(id -g "$WL_USER")" --init-groups)
else
  WL_USER=$(id -un)
  AS_USER=()
fi
WL="$E2E_TMP/wl"
mkdir -p "$WL/run" "$WL/home" "$WL/app" "$WL/shots"
chmod 700 "$WL/run"
chmod 755 "$E2E_TMP"
chown -R "$WL_USER:" "$WL"
APP="$WL/app"
STATE="$WL/state.json"

# user_cmd CMD...: sets UCMD to CMD as the desktop's user, in the desktop's session (a command
# that a background start runs itself, so that $! is its own process id); user_env runs it.
user_cmd() {
  local session=()
  [ -n "${WAYLAND_SOCKET_NAME:-}" ] && session+=(WAYLAND_DISPLAY="$WAYLAND_SOCKET_NAME" SWAYSOCK="$SWAYSOCK_PATH")
  UCMD=("${AS_USER[@]}" env -i PATH=/usr/bin:/bin HOME="$WL/home" XDG_RUNTIME_DIR="$WL/run" LC_ALL=C.UTF-8
    DBUS_SESSION_BUS_ADDRESS="${BUS:-disabled:}" "${session[@]}" "$@")
}
user_env() { user_cmd "$@"; "${UCMD[@]}"; }

say "a session bus of the test's own"
cat >"$WL/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$WL/run</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
chown "$WL_USER:" "$WL/bus.conf"
user_cmd dbus-daemon --config-file="$WL/bus.conf" --nofork --nopidfile --print-address=3
"${UCMD[@]}" 3>"$WL/bus.addr" 2>"$WL/bus.log" &
E2E_PIDS+=($!)
wait_for 10 "the session bus" test -s "$WL/bus.addr"
BUS=$(head -n1 "$WL/bus.addr")

say "sway on its headless backend"
cat >"$WL/sway.conf" <<'CONF'
xwayland disable
output HEADLESS-1 resolution 1280x900 position 0 0 bg #305070 solid_color
default_border normal
focus_on_window_activation focus
CONF
chown "$WL_USER:" "$WL/sway.conf"
user_cmd WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$WL/sway.conf"
"${UCMD[@]}" >"$WL/sway.log" 2>&1 &
SWAY_PID=$!
E2E_PIDS+=($SWAY_PID)
sway_up() { ls "$WL"/run/wayland-? >/dev/null 2>&1 && ls "$WL"/run/sway-ipc.*.sock >/dev/null 2>&1; }
end=$((SECONDS + 15))
until sway_up; do
  kill -0 "$SWAY_PID" 2>/dev/null || skip "sway cannot start here: $(tail -n 3 "$WL/sway.log" | tr '\n' ' ')"
  [ $SECONDS -lt $end ] || skip "sway made no Wayland socket in 15 s: $(tail -n 3 "$WL/sway.log" | tr '\n' ' ')"
  sleep 0.2
done
WAYLAND_SOCKET_NAME=$(basename "$(ls "$WL"/run/wayland-? | head -n1)")
SWAYSOCK_PATH=$(ls "$WL"/run/sway-ipc.*.sock | head -n1)
sway_output() { user_env swaymsg -t get_outputs | grep -q HEADLESS-1; }
wait_for 10 "sway's output" sway_output

say "waybar with its tray: the StatusNotifierItem watcher and host"
cat >"$WL/waybar.json" <<'CONF'
{"layer": "top", "position": "bottom", "height": 32, "modules-right": ["tray"], "tray": {"icon-size": 24, "spacing": 8}}
CONF
printf 'window#waybar { background: #202020; }\n' >"$WL/waybar.css"
chown "$WL_USER:" "$WL/waybar.json" "$WL/waybar.css"
user_cmd waybar -c "$WL/waybar.json" -s "$WL/waybar.css"
"${UCMD[@]}" >"$WL/waybar.log" 2>&1 &
E2E_PIDS+=($!)

# bus_call DEST PATH METHOD ARGS...: a method call on the session bus, gdbus's text of the answer.
bus_call() { user_env gdbus call --session --timeout 5 -d "$1" -o "$2" -m "$3" -- "${@:4}"; }
watcher_items() {
  bus_call org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems
}
wait_for 20 "waybar's tray watcher" watcher_items

say "the server (nginx) and the program's folder"
start_nginx
"$AGENT" --write-config "$APP" --server-name "alfa" --address "127.0.0.1:$NGINX_PORT" \
  --login monitor --password 'Tajne#e2e' --ssl --ca-file "$NGINX_CA" --test-time 1 --repeat-time 5 \
  --connect-timeout 1000 --sound 0
# A corner of the window stored earlier: Wayland cannot say where the window is, so it stays.
set_ini_value _OknoLeft 317
set_ini_value _OknoTop 243
cp "$PROGRAM" "$APP/velkor-monitor"
chown -R "$WL_USER:" "$APP"
chmod 644 "$NGINX_CA"

# Qt's own Wayland and D-Bus tray code keeps a few objects until the process ends.
LSAN_SUPP="$HERE/lsan_wayland.supp"
start_wayland_program() {
  rm -f "$STATE"
  user_cmd QT_QPA_PLATFORM=wayland VELKOR_TEST_STATE="$STATE" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:fast_unwind_on_malloc=0" \
    LSAN_OPTIONS="suppressions=$LSAN_SUPP:print_suppressions=0" "$APP/velkor-monitor"
  "${UCMD[@]}" >"$WL/program.log" 2>&1 &
  PROGRAM_PID=$!
  E2E_PIDS+=($PROGRAM_PID)
}

# The program's item: its bus name, as the watcher lists it.
item_name() {
  watcher_items 2>/dev/null | grep -o "org\.kde\.StatusNotifierItem-$PROGRAM_PID-[0-9]*" | head -n1 | grep .
}
item_get() { bus_call "$ITEM" /StatusNotifierItem org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"; }
item_status_is() { item_get Status 2>/dev/null | grep -qF "'$1'"; }
# The pixels of an image property, as one line of text to compare.
item_pixels() { item_get "$1" | md5sum | cut -d' ' -f1; }
menu_layout() { bus_call "$ITEM" /MenuBar com.canonical.dbusmenu.GetLayout 0 -1 '@as []'; }
# menu_id LABEL: the id of the menu entry with that label.
menu_id() {
  menu_layout | python3 -c '
import re, sys
for m in re.finditer(r"\((\d+), \{([^{}]*)\}", sys.stdin.read()):
    if "\x27label\x27: <\x27%s\x27>" % sys.argv[1] in m.group(2):
        print(m.group(1))
        sys.exit(0)
sys.exit(1)' "$1"
}
wait_item() {
  wait_for 20 "the program's item with the watcher" item_name
  ITEM=$(item_name)
}
item_gone() { ! item_name >/dev/null; }

# The program's windows as sway sees them: "x y width height title" of each, client areas.
sway_windows() {
  user_env swaymsg -t get_tree | python3 -c '
import json, sys
def walk(n):
    if n.get("pid") and n.get("visible", True):
        r, w = n["rect"], n["window_rect"]
        print(r["x"] + w["x"], r["y"] + w["y"], w["width"], w["height"], n.get("name") or "")
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        walk(c)
walk(json.load(sys.stdin))'
}
# sway_window TITLE: "x y width height" of the visible window with that title.
sway_window() { sway_windows | awk -v t="$1" '{n=$5; for (i=6;i<=NF;i++) n=n" "$i} n==t {print $1, $2, $3, $4; f=1; exit} END {exit !f}'; }
OUT_W=1280
OUT_H=900
click() { user_env python3 "$HERE/wl_pointer.py" "$OUT_W" "$OUT_H" click "$@"; }
keys() { user_env wtype -s 300 "$@"; }
wshot() {
  user_env grim ${2:+-g "$2"} "$WL/shots/$1.png" && cp "$WL/shots/$1.png" "$E2E_ARTIFACTS/$1.png"
  say "screenshot $E2E_ARTIFACTS/$1.png"
}
# The tray icon in waybar: the bar is 32 pixels high at the bottom, the tray at its right end.
tray_x() { echo $((OUT_W - 14)); }
tray_y() { echo $((OUT_H - 16)); }
# "Do ikonki" in the window's toolbar: 182 pixels wide, left of the 30-pixel exit button, inside
# the 5-pixel border and the toolbar's 2-pixel border.
do_ikonki() {
  local g x y w
  g=$(sway_window "Velkor Monitor 1.04") || fail "no main window on screen"
  read -r x y w _ <<<"$g"
  click $((x + w - 5 - 2 - 30 - 91)) $((y + 5 + 17))
}
trap_failure_shot() { [ -n "${WAYLAND_SOCKET_NAME:-}" ] && user_env grim "$E2E_ARTIFACTS/failure-wayland.png" 2>/dev/null || true; }
fail() {
  say "FAIL: $*"
  trap_failure_shot
  [ -s "$WL/program.log" ] && say "the program said: $(tail -n 20 "$WL/program.log")"
  say "on the bus: $(user_env busctl --user list --no-legend 2>/dev/null | awk '{print $1, $3}' | grep -v '^:' | tr '\n' ';')"
  exit 1
}

say "the program on Wayland registers its item"
start_wayland_program
wait_item
say "item $ITEM"
wait_for 30 "the first cycle" state_at_least cycles 1
wait_for 10 "the status in the hint" state_has "status: OK"
HINT=$(state_field trayHint)
tooltip_is_hint() { item_get ToolTip | grep -qF "'$HINT'"; }
wait_for 10 "the hint as the item's tooltip" tooltip_is_hint
item_status_is Active || fail "the item's status at start: $(item_get Status)"
item_get Category | grep -qF "'ApplicationStatus'" || fail "category: $(item_get Category)"
item_get Menu | grep -qF "'/MenuBar'" || fail "the item names no menu: $(item_get Menu)"
[ "$(item_get IconPixmap | grep -o '(24, 24,' | head -n1)" = "(24, 24," ] || fail "no 24-pixel image for the panel"
NORMAL_ICON=$(item_pixels IconPixmap)
sleep 0.5
wshot wayland-tray "$((OUT_W - 120)),$((OUT_H - 40)) 120x40"
grep -qx "_OknoLeft=317" "$APP/config.ini" || fail "config.ini changed at start"

say "Activate opens the window; the item leaves the tray while the window is shown"
bus_call "$ITEM" /StatusNotifierItem org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
wait_for 15 "the window shown" state_is visible True
wait_for 10 "the item gone" item_gone
wait_for 10 "the window on screen" sway_window "Velkor Monitor 1.04"
sleep 0.5
wshot wayland-window

say "\"Do ikonki\" clicked with the pointer hides it: the item is back"
do_ikonki
wait_for 15 "the window in the tray" state_is visible False
wait_item
item_status_is Active || fail "status after Do ikonki: $(item_get Status)"

say "a click on the icon in waybar opens the window (waybar calls Activate)"
click "$(tray_x)" "$(tray_y)"
wait_for 15 "the window shown by the panel's click" state_is visible True
wait_for 10 "the window on screen" sway_window "Velkor Monitor 1.04"
sleep 0.3
do_ikonki
wait_for 15 "the window in the tray again" state_is visible False
wait_item

say "the menu holds the tray menu's entries"
LAYOUT=$(menu_layout)
for label in Konfiguracja Pokaż Serwery Wycisz 'Potwierdź wszystkie' Zakończ '15 min' 'do odwołania'; do
  grep -qF "'label': <'$label'>" <<<"$LAYOUT" || fail "no menu entry \"$label\": $LAYOUT"
done
bus_call "$ITEM" /MenuBar com.canonical.dbusmenu.AboutToShow 0 >/dev/null
menu_layout | grep -qF "'label': <'alfa'>, 'toggle-state': <1>, 'toggle-type': <'checkmark'>" \
  || menu_layout | grep -qF "'label': <'alfa'>" || fail "the servers' submenu lacks alfa: $(menu_layout)"
say "waybar shows it on a right click"
click "$(tray_x)" "$(tray_y)" right
sleep 1
wshot wayland-tray-menu "$((OUT_W - 300)),$((OUT_H - 260)) 300x260"
click 200 200  # away from the menu: it closes
sleep 0.5

say "an alert: the item needs attention with the alert image, beyond a balloon's few seconds"
agent_line "switch-wl" "łącze w dół" >>"$MONIT_LOG"
wait_for 30 "the new event" state_has "alfa -> switch-wl port 1 Brak odpowiedzi :łącze w dół"
wait_for 10 "status NeedsAttention" item_status_is NeedsAttention
ALERT_ICON=$(item_pixels AttentionIconPixmap)
[ "$ALERT_ICON" != "$NORMAL_ICON" ] || fail "the attention image is the normal one"
[ "$(item_pixels IconPixmap)" = "$ALERT_ICON" ] || fail "the icon does not show the alert image"
sleep 0.5
wshot wayland-tray-alert "$((OUT_W - 120)),$((OUT_H - 40)) 120x40"
sleep 4
item_status_is NeedsAttention || fail "the attention ended by itself: $(item_get Status)"

say "the window opened ends the alert: back in the tray the item is Active with the normal image"
bus_call "$ITEM" /StatusNotifierItem org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
wait_for 15 "the window shown" state_is visible True
wait_for 10 "the window on screen" sway_window "Velkor Monitor 1.04"
sleep 0.3
do_ikonki
wait_for 15 "the window in the tray" state_is visible False
wait_item
item_status_is Active || fail "status after the alert: $(item_get Status)"
[ "$(item_pixels IconPixmap)" = "$NORMAL_ICON" ] || fail "the icon still shows the alert image"

say "\"Zakończ\" from the menu asks, and Yes (the Return key) ends the program"
ZAKONCZ=$(menu_id Zakończ) || fail "no id for Zakończ"
bus_call "$ITEM" /MenuBar com.canonical.dbusmenu.Event "$ZAKONCZ" "'clicked'" '<0>' 0 >/dev/null
wait_for 15 "the question" sway_window VelkorMonitor
sleep 0.5
wshot wayland-exit-question
keys -k Return
end=$((SECONDS + 15))
while kill -0 "$PROGRAM_PID" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.2; done
if kill -0 "$PROGRAM_PID" 2>/dev/null; then
  # the key went elsewhere: "Tak" is the left of the two buttons at the box's bottom right
  g=$(sway_window VelkorMonitor) || fail "the program runs on without its question"
  read -r x y w h <<<"$g"
  click $((x + w - 135)) $((y + h - 22))
  wait_for 15 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
fi
wait "$PROGRAM_PID" 2>/dev/null || true
test -e "$APP/lastlog.txt" || fail "no lastlog.txt: the exit command did not run"
grep -qx "_OknoLeft=317" "$APP/config.ini" || fail "_OknoLeft changed: $(grep _Okno "$APP/config.ini")"
grep -qx "_OknoTop=243" "$APP/config.ini" || fail "_OknoTop changed: $(grep _Okno "$APP/config.ini")"
grep -q "^_Memo1=" "$APP/config.ini" || fail "the event pane's height was not stored"
cp "$WL/program.log" "$E2E_ARTIFACTS/program-wayland.log"
grep -q "ERROR: \(Address\|Leak\)Sanitizer" "$WL/program.log" && fail "sanitizer report: $(grep -m1 -A8 'ERROR:' "$WL/program.log")"

say "the same desktop at a scale of two: window, icon and dialogs drawn sharp, nothing cut"
user_env swaymsg output HEADLESS-1 resolution 2560x1800 scale 2 >/dev/null
sleep 1
start_wayland_program
wait_item
wait_for 30 "the first cycle" state_at_least cycles 1
sleep 0.5
wshot hidpi-tray "$((OUT_W - 120)),$((OUT_H - 40)) 120x40"
bus_call "$ITEM" /StatusNotifierItem org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
wait_for 15 "the window on screen" sway_window "Velkor Monitor 1.04"
sleep 0.8
wshot hidpi-window
say "the options dialog and the server editor"
do_ikonki
wait_item
KONF=$(menu_id Konfiguracja) || fail "no id for Konfiguracja"
bus_call "$ITEM" /MenuBar com.canonical.dbusmenu.Event "$KONF" "'clicked'" '<0>' 0 >/dev/null
wait_for 15 "the options dialog" sway_window Konfiguracja
sleep 0.8
wshot hidpi-options
# the focus is on the server list: Tab goes to "Dodaj", and Return presses it
keys -k Tab -s 200 -k Return
wait_for 15 "the server editor" sway_window "Dodawanie nowego serwera"
sleep 0.8
wshot hidpi-editor
keys -k Escape
editor_closed() { ! sway_window "Dodawanie nowego serwera" >/dev/null; }
wait_for 10 "the editor closed" editor_closed
keys -k Escape
kill -TERM "$PROGRAM_PID"
wait_for 15 "the program to end" sh -c "! kill -0 $PROGRAM_PID"
cp "$WL/program.log" "$E2E_ARTIFACTS/program-hidpi.log"
grep -q "ERROR: \(Address\|Leak\)Sanitizer" "$WL/program.log" && fail "sanitizer report: $(grep -m1 -A8 'ERROR:' "$WL/program.log")"
say "passed"
