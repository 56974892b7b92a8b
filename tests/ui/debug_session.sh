#!/usr/bin/env bash
# The debug window as a person uses it: opened from the tray menu of the real program (Xvfb, openbox,
# trayer), a site's job through a real CUPS queue (raw, on a port-9100 sink) followed live in it, then
# the search for the printer's name and a level filter narrowing what it shows.
#
#   debug_session.sh PROGRAM [SCREENSHOT_DIR]
# Exit 77 (skipped) when a tool is missing, unless KESTREL_REQUIRE_PEERS=1.
set -uo pipefail
PROGRAM=$1
SHOTS=${2:-}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/session.sh"
if ! command -v xclip >/dev/null; then
    echo "debug session: xclip is missing" >&2
    [ "${KESTREL_REQUIRE_PEERS:-}" = 1 ] && exit 1
    exit 77
fi
QUEUE="kestrel-debug-$$"
QUEUES+=("$QUEUE")
start_desktop 1400x900

# ---- the printer: a raw CUPS queue on a port-9100 sink ----
raw_queue "$QUEUE" "$WORK/job"

# ---- the program, in debug mode: every step of a job is logged ----
export XDG_CONFIG_HOME="$WORK/config"
export TMPDIR="$WORK"
mkdir -p "$XDG_CONFIG_HOME/velmo-kestrel"
PORT=$(free_port)
ORIGIN=https://shop.example
site_config "$XDG_CONFIG_HOME/velmo-kestrel/config.json" "$PORT" "$ORIGIN" '{"debug": true}'
"$PROGRAM" >"$WORK/program.out" 2>&1 & APP=$!; PIDS+=($APP)
wait_for 20 tray_is "$GREEN" || fail "the tray icon did not turn green"

region() { import -window root -crop "$1" +repage "$2" 2>/dev/null; }
changed() {  # changed GEOMETRY BEFORE.png: the region no longer looks as it did (more than a cursor)
    region "$1" "$WORK/now.png" && [ "$(compare -metric AE "$2" "$WORK/now.png" null: 2>&1)" -gt 50 ]
}
step() {  # step GEOMETRY KEYS...: the keys, then wait until the region shows their effect
    region "$1" "$WORK/before.png"; local box=$1; shift
    xdotool key --delay 60 "$@"
    wait_for 10 changed "$box" "$WORK/before.png"
}
window_shot() { [ -z "$SHOTS" ] || import -window "$WIN" "$SHOTS/$1.png"; }

# 1. "Дебъг" in the tray menu opens the debug window (the menu: a status line, then "Отвори",
#    "Настройки", "Как да използваме", "Дебъг").
NAME="Velmo Kestrel — Дебъг"
MENU="200x120+$((SCREEN_W - 220))+40"   # where the menu opens, under the tray
region "$MENU" "$WORK/before.png"
xdotool mousemove $((SCREEN_W - 12)) 16 click 3
wait_for 10 changed "$MENU" "$WORK/before.png" || fail "the tray menu did not open"
sleep 0.5
xdotool key --delay 80 Down Down Down Down Return
wait_for 10 xdotool search --onlyvisible --name "$NAME" || fail "\"Дебъг\" did not open the debug window"
WIN=$(xdotool search --onlyvisible --name "$NAME" | head -1)
xdotool windowmove --sync "$WIN" 0 0 2>/dev/null; sleep 1
echo "ok: the tray menu opened the debug window"
# Points inside the window (1100 × 680) are given from its top left; regions of the screen from there.
eval "$(xdotool getwindowgeometry --shell "$WIN")"   # X, Y: where the window's inside starts
at() { xdotool mousemove --window "$WIN" "$1" "$2" click 1; }
VIEW="1050x520+$((X + 20))+$((Y + 95))"
# What the view shows, as "Копирай всичко" puts it on the clipboard, kept in shown.txt.
copy_shown() {
    printf '' | xclip -i -selection clipboard
    at 685 657
    wait_for 5 sh -c "xclip -o -selection clipboard >'$WORK/shown.txt' && test -s '$WORK/shown.txt'"
}
shows() { grep -qF -- "$1" "$WORK/shown.txt"; }
job_done() { log_has "#1 Отпечатано"; }

# 2. A site's job, followed live: the view grows with its steps, as the log file does.
region "$VIEW" "$WORK/view-before.png"
python3 "$HERE/ws_site.py" "$PORT" "$ORIGIN" \
    "{\"action\":\"print\",\"printer_name\":\"$QUEUE\",\"raw\":\"^XA^FO50,50^FDKestrel^FS^XZ\",\"title\":\"etiket.zpl\",\"wait\":\"sent\"}" \
    >"$WORK/site.out" 2>&1 || fail "the site's print failed: $(cat "$WORK/site.out")"
wait_for 20 test -s "$WORK/job1.bin" || fail "the job did not reach its printer"
wait_for 20 job_done || fail "the job did not end printed in the log"
log_has "Печат #1: данни от сайта → $QUEUE" || fail "the job's start is not in the log"
wait_for 10 changed "$VIEW" "$WORK/view-before.png" || fail "the view did not show the job's lines"
copy_shown || fail "\"Копирай всичко\" put nothing on the clipboard"
for line in "Печат #1: данни от сайта → $QUEUE" "#1 изпратено" "#1 Отпечатано"; do
    shows "$line" || fail "the view does not show \"$line\""
done
window_shot debug-session
echo "ok: the job's steps showed live"

# 3. The search for the printer's name leaves only its lines; the level filter then hides the details.
at 575 67
wait_for 10 test "$(xdotool getactivewindow)" = "$WIN" || fail "the debug window did not take the focus"
region "$VIEW" "$WORK/before.png"
xdotool type --delay 20 "$QUEUE"
wait_for 10 changed "$VIEW" "$WORK/before.png" || fail "the search did not change the view"
only_the_printer() { copy_shown && ! grep -vqF -- "$QUEUE" "$WORK/shown.txt"; }
wait_for 10 only_the_printer ||
    fail "the search left lines without \"$QUEUE\": $(grep -vF -- "$QUEUE" "$WORK/shown.txt" | head -3)"
shows "Печат #1: данни от сайта → $QUEUE" || fail "the search hid the job's line"
shows "ДЕБЪГ" || fail "no detail line names the printer"
window_shot debug-session-search
echo "ok: the search narrowed the view"
at 575 67
step "$VIEW" shift+Tab Home Down || fail "the level filter did not change the view"   # "Без подробностите"
copy_shown || fail "\"Копирай всичко\" put nothing on the clipboard"
shows "ДЕБЪГ" && fail "the level filter left detail lines"
shows "#1 изпратено: Вграден печат към $QUEUE" || fail "the level filter hid the job's line"
window_shot debug-session-filter
echo "ok: the level filter narrowed the view"
echo "debug session: all checks passed"
