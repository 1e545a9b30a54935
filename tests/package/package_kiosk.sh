#!/usr/bin/env bash
# package_kiosk SOURCE OUTPUT: the installed kiosk session runs the installed
# panel on a virtual display (Xvfb instead of Xorg) against the installed
# doser simulator: the doser's connection comes up, the panel's window fills
# the 1024 x 600 screen, touching the batch weight opens the on-screen
# keyboard over the panel, and SIGTERM to the session ends the panel and then
# the display with exit status 0. Screenshots and the session's log go to
# OUTPUT (tests/package/kiosk/ in the build folder). Skipped (77) when the
# package is not installed, or the test's tools are missing and cannot be
# installed (not root).
source "$(dirname "$0")/lib.sh"
SRC=$1
OUT=$2
SESSION_SCRIPT=/usr/libexec/batchpanel/batchpanel-session
[ -x "$SESSION_SCRIPT" ] || skip "the package is not installed (package_install installs it as root)"

# The test's own tools.
declare -A TOOL_PACKAGE=([Xvfb]=xvfb [xdotool]=xdotool [xwininfo]=x11-utils [import]=imagemagick)
missing=()
for tool in "${!TOOL_PACKAGE[@]}"; do
    command -v "$tool" >/dev/null || missing+=("${TOOL_PACKAGE[$tool]}")
done
if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs ${missing[*]}: install them or run as root"
    apt_get install --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
        { apt_get update >/dev/null 2>&1 || true; apt_get install --no-install-recommends "${missing[@]}" >/dev/null; } ||
        fail "cannot install ${missing[*]}"
fi

rm -rf "$OUT"
mkdir -p "$OUT"
TMP=$(mktemp -d /tmp/package_kiosk.XXXXXX)
mkdir -p "$TMP/run" "$TMP/data" "$TMP/fallback"
chmod 700 "$TMP/run"
SESSION_LOG="$OUT/session.log"
SIM_LOG="$OUT/w250sim.log"
SIM_PID=""
SESSION_PID=""
X_PID=""
PANEL_PID=""

cleanup() {
    set +e
    # Only what this test started, by process id.
    for pid in "$SESSION_PID" "$PANEL_PID" "$X_PID" "$SIM_PID"; do
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$TMP"
}
trap cleanup EXIT

# A free display number.
N=70
while [ -e "/tmp/.X$N-lock" ] || [ -e "/tmp/.X11-unix/X$N" ]; do N=$((N + 1)); done

# The doser: the installed simulator, 20 times faster than a real one.
/usr/bin/w250sim --link "$TMP/com1" --speed 20 </dev/null >"$SIM_LOG" 2>&1 &
SIM_PID=$!
sim_ready() {
    alive "$SIM_PID" || { cat "$SIM_LOG" >&2; fail "w250sim ended"; }
    grep -q "w250sim: ready on" "$SIM_LOG"
}
wait_until 20 "w250sim ready on $TMP/com1" sim_ready

# The session, as batchpanel.service runs it but with Xvfb for Xorg and
# folders of the test's own. No systemd here: no notify socket, no watchdog.
env -u NOTIFY_SOCKET -u WATCHDOG_USEC -u WATCHDOG_PID -u DISPLAY -u XAUTHORITY -u QT_QPA_PLATFORM \
    BATCHPANEL_COM1="$TMP/com1" \
    BATCHPANEL_DATA_DIR="$TMP/data" \
    BATCHPANEL_FALLBACK_DIR="$TMP/fallback" \
    XDG_RUNTIME_DIR="$TMP/run" \
    "$SESSION_SCRIPT" Xvfb ":$N" -screen 0 1024x600x24 -nolisten tcp </dev/null >"$SESSION_LOG" 2>&1 &
SESSION_PID=$!
echo "$TEST_NAME: session (pid $SESSION_PID) on :$N, its log in $SESSION_LOG"

session_says() {
    if ! alive "$SESSION_PID"; then
        tail -n 40 "$SESSION_LOG" >&2
        fail "the session ended while waiting for: $1"
    fi
    grep -qF "$1" "$SESSION_LOG"
}
wait_until 60 "the doser's connection (Связь установлена) in the session's log" session_says "Связь установлена"
ok "the panel's log on the session's standard error: $(grep -m1 -F 'Связь установлена' "$SESSION_LOG")"

X_PID=$(sed -n 's/^batchpanel-session: the X server answers on .* (pid \([0-9]*\))$/\1/p' "$SESSION_LOG")
PANEL_PID=$(sed -n 's/^batchpanel-session: panel started (pid \([0-9]*\)).*/\1/p' "$SESSION_LOG")
[ -n "$X_PID" ] && [ -n "$PANEL_PID" ] || fail "the session's log names no X server or panel pid"
[ "$(cat /proc/"$PANEL_PID"/comm 2>/dev/null)" = batchpanel ] || fail "pid $PANEL_PID is not the panel"
grep -qz "^WATCHDOG_PID=$PANEL_PID$" /proc/"$PANEL_PID"/environ ||
    fail "the panel's WATCHDOG_PID is not its own pid"
grep -qz "^QT_QPA_PLATFORM=xcb$" /proc/"$PANEL_PID"/environ || fail "the panel does not run with QT_QPA_PLATFORM=xcb"
ok "X server pid $X_PID, panel pid $PANEL_PID with WATCHDOG_PID=$PANEL_PID"

export DISPLAY=":$N" XAUTHORITY="$TMP/run/batchpanel-Xauthority"
[ -s "$XAUTHORITY" ] || fail "no X authority file $XAUTHORITY"

# The panel's visible top-level windows, one "ID X Y WIDTH HEIGHT" a line.
panel_windows() {
    local id geometry WINDOW X Y WIDTH HEIGHT SCREEN
    for id in $(xdotool search --onlyvisible --class '^batchpanel$' 2>/dev/null); do
        geometry=$(xdotool getwindowgeometry --shell "$id" 2>/dev/null) || continue
        eval "$geometry"
        echo "$WINDOW $X $Y $WIDTH $HEIGHT"
    done
}
main_window_up() {
    panel_windows | grep -q ' 0 0 1024 600$'
}
wait_until 20 "a visible panel window at 0,0 of 1024x600" main_window_up
MAIN=$(panel_windows | awk '$2 == 0 && $3 == 0 && $4 == 1024 && $5 == 600 { print $1; exit }')
xwininfo -root -tree >"$OUT/windows-before.txt"
grep -Eq ' 1024x600\+0\+0 ' "$OUT/windows-before.txt" || fail "xwininfo shows no top-level 1024x600+0+0: $(cat "$OUT/windows-before.txt")"
import -window root "$OUT/panel.png" || fail "no screenshot"
ok "the panel's window $MAIN fills the screen (0,0 1024x600); screenshot $OUT/panel.png"

# The batch weight field from the forms: doserGroupBox_1 on the main page
# (app/line.ui), taskWeight_1 in it (the doser frame's form, app/doserframe.ui).
# The page starts at the window's top-left corner (the tab bar is hidden).
ui_rect() {
    awk -v name="$2" '
        index($0, "name=\"" name "\"") { found = 1; next }
        found && /<x>/      { gsub(/[^0-9]/, ""); x = $0 }
        found && /<y>/      { gsub(/[^0-9]/, ""); y = $0 }
        found && /<width>/  { gsub(/[^0-9]/, ""); w = $0 }
        found && /<height>/ { gsub(/[^0-9]/, ""); print x, y, w, $0; exit }' "$1"
}
read -r gx gy _ _ < <(ui_rect "$SRC/app/line.ui" doserGroupBox_1)
read -r fx fy fw fh < <(ui_rect "$SRC/app/doserframe.ui" taskWeight_1)
[ -n "${fh:-}" ] && [ -n "${gy:-}" ] || fail "doserGroupBox_1 (app/line.ui) or taskWeight_1 (app/doserframe.ui) not found"
TX=$((gx + fx + fw / 2))
TY=$((gy + fy + fh / 2))
echo "$TEST_NAME: touching the batch weight (taskWeight_1) at $TX,$TY"
xdotool mousemove "$TX" "$TY" click 1

keyboard_up() {
    panel_windows | awk -v main="$MAIN" '$1 != main' | grep -q .
}
wait_until 20 "the on-screen keyboard's window after touching the batch weight" keyboard_up
read -r KB KX KY KW KH < <(panel_windows | awk -v main="$MAIN" '$1 != main { print; exit }')
echo "$TEST_NAME: keyboard window $KB at $KX,$KY ${KW}x$KH"
[ "$KX" -ge 0 ] && [ "$KY" -ge 0 ] && [ $((KX + KW)) -le 1024 ] && [ $((KY + KH)) -le 600 ] ||
    fail "the keyboard ($KX,$KY ${KW}x$KH) is not within the panel's window (0,0 1024x600)"
[ "$KX" -ne 0 ] || [ "$KY" -ne 0 ] || fail "the keyboard sits in the screen's corner (0,0)"
xwininfo -root -tree >"$OUT/windows-keyboard.txt"
import -window root "$OUT/keyboard.png" || fail "no screenshot"
ok "the keyboard opens over the panel at $KX,$KY ${KW}x$KH; screenshot $OUT/keyboard.png"

# SIGTERM to the session: the panel ends first, then the display; status 0.
kill -TERM "$SESSION_PID"
session_gone() { ! alive "$SESSION_PID"; }
wait_until 30 "the session's end after SIGTERM" session_gone
status=0
wait "$SESSION_PID" || status=$?
SESSION_PID=""
[ "$status" -eq 0 ] || { tail -n 30 "$SESSION_LOG" >&2; fail "the session ended with status $status after SIGTERM, not 0"; }
! kill -0 "$PANEL_PID" 2>/dev/null || fail "the panel (pid $PANEL_PID) outlived the session"
! kill -0 "$X_PID" 2>/dev/null || fail "the X server (pid $X_PID) outlived the session"
PANEL_PID=""
X_PID=""
[ ! -e "/tmp/.X11-unix/X$N" ] || fail "the X socket /tmp/.X11-unix/X$N is still there"
panel_line=$(grep -n 'batchpanel-session: the panel ended with status' "$SESSION_LOG" | head -1 | cut -d: -f1)
x_line=$(grep -n 'batchpanel-session: the X server ended' "$SESSION_LOG" | head -1 | cut -d: -f1)
[ -n "$panel_line" ] && [ -n "$x_line" ] || fail "the session's log does not say how the panel and the X server ended"
[ "$panel_line" -lt "$x_line" ] || fail "the X server ended before the panel"
# (The panel's last line may lack its newline: the session's line then follows it.)
ok "SIGTERM: $(sed -n "${panel_line}p" "$SESSION_LOG" | sed 's/.*batchpanel-session: //'), then $(sed -n "${x_line}p" "$SESSION_LOG" | sed 's/.*batchpanel-session: //'); session status 0"
