# What the desktop sessions share, sourced by them: the tool check, a work folder and its clean-up,
# the helpers, and a real desktop (Xvfb on a free display, openbox, trayer at the top right).
#
#   QUEUES=(...)          CUPS queues the session creates; removed at its end
#   start_desktop WxH     the display, the window manager and the tray
#   raw_queue Q PREFIX    a raw CUPS queue onto a port-9100 sink that keeps each job as PREFIXn.bin
#   from_menu N NAME      the tray menu's Nth entry; its window NAME, at the top left, is then WIN
# Exit 77 (skipped) when a tool is missing, unless KESTREL_REQUIRE_PEERS=1.

for tool in Xvfb openbox trayer xdotool import convert lpadmin lp lpstat python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "desktop session: $tool is missing" >&2
        [ "${KESTREL_REQUIRE_PEERS:-}" = 1 ] && exit 1
        exit 77
    fi
done

WORK=$(mktemp -d)
PIDS=()
QUEUES=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    for queue in "${QUEUES[@]}"; do lpadmin -x "$queue" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    import -window root "$WORK/failure.png" 2>/dev/null && [ -n "$SHOTS" ] && cp "$WORK/failure.png" "$SHOTS/failure.png"
    echo "--- program log ---" >&2
    tail -40 "$WORK/config/velmo-kestrel/kestrel.log" >&2 2>/dev/null
    exit 1
}
# site_config FILE PORT ORIGIN [JSON]: a config.json listing the one site, on 127.0.0.1:PORT, success
# notifications off; the keys of JSON (an object) are added.
site_config() {
    python3 - "$1" "$2" "$3" "${4:-{\}}" <<'PY'
import json, sys
config = {"host": "127.0.0.1", "port": int(sys.argv[2]), "access_mode": "list",
          "allowed_origins": [sys.argv[3]], "notify_success": False}
config.update(json.loads(sys.argv[4]))
json.dump(config, open(sys.argv[1], "w"), ensure_ascii=False)
PY
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
    local end=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -ge $end ] && return 1
        sleep 0.2
    done
}
shot() { import -window root "$WORK/$1.png" && { [ -z "$SHOTS" ] || cp "$WORK/$1.png" "$SHOTS/$1.png"; }; }
log_has() { grep -qF -- "$1" "$WORK/config/velmo-kestrel/kestrel.log"; }

start_desktop() {
    N=$((90 + $$ % 400))
    while [ -e "/tmp/.X11-unix/X$N" ] || [ -e "/tmp/.X$N-lock" ]; do N=$((N + 1)); done
    export DISPLAY=":$N"
    # -noreset: a server that resets when its last client leaves (the xdotool probe below, before the
    # window manager has connected) refuses the next client meanwhile; trayer has failed so.
    Xvfb "$DISPLAY" -screen 0 "$1x24" -nolisten tcp -noreset >/dev/null 2>&1 & PIDS+=($!)
    wait_for 10 xdotool getdisplaygeometry || fail "Xvfb did not start"
    openbox >/dev/null 2>&1 & PIDS+=($!)
    trayer --edge top --align right --widthtype request --height 32 --SetDockType true --expand true \
        --transparent false --tint 0x202020 >"$WORK/trayer.log" 2>&1 & PIDS+=($!)
    # Two loaded cores have kept trayer from showing for over 20 s.
    wait_for 60 xdotool search --class trayer || fail "trayer did not start: $(tail -n 5 "$WORK/trayer.log")"
    unset QT_QPA_PLATFORM
    read -r SCREEN_W SCREEN_H < <(xdotool getdisplaygeometry)
}

# raw_queue QUEUE PREFIX [LPADMIN OPTION...]: a raw CUPS queue onto a port-9100 sink of its own, which
# keeps the bytes of each job it is sent as PREFIX1.bin, PREFIX2.bin… (list QUEUE in QUEUES too).
raw_queue() {
    local queue=$1 prefix=$2 port
    shift 2
    port=$(free_port)
    python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
n = 0
while True:
    c, _ = s.accept(); data = b""
    while True:
        d = c.recv(65536)
        if not d: break
        data += d
    c.close(); n += 1
    open(f"{sys.argv[2]}{n}.bin", "wb").write(data)
' "$port" "$prefix" & PIDS+=($!)
    lpadmin -p "$queue" -E -v "socket://127.0.0.1:$port" -o printer-is-shared=false "$@" || fail "lpadmin could not create $queue"
}

# The tray sits at the top right (trayer's window there may be one of several of its class); the
# icon's colour is read from a screenshot of that strip.
tray_geometry() { echo "160x34+$((SCREEN_W - 160))+0"; }
tray_pixels() {  # tray_pixels COLOUR: how many pixels of the tray area have that colour
    import -window root -crop "$(tray_geometry)" +repage "$WORK/tray.png" 2>/dev/null
    convert "$WORK/tray.png" -fuzz 6% -fill black +opaque "$1" -fill white -opaque "$1" -colorspace gray \
        -format "%[fx:round(mean*w*h)]" info: 2>/dev/null
}
tray_is() { [ "$(tray_pixels "$1")" -ge 4 ]; }
GREEN='#22c55e' AMBER='#f59e0b' RED='#ef4444'

region() { import -window root -crop "$1" +repage "$2" 2>/dev/null; }
changed() {  # changed GEOMETRY BEFORE.png [PIXELS]: the region no longer looks as it did (more than a cursor)
    region "$1" "$WORK/now.png" && [ "$(compare -metric AE "$2" "$WORK/now.png" null: 2>&1)" -gt "${3:-50}" ]
}
window_of() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
active_is() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
# The tray menu from the keyboard: its first line (the state) is disabled, so the first Down is
# "Отвори", then "Настройки", "Как да използваме", "Дебъг", "За нас".
from_menu() {  # from_menu DOWNS WINDOW_NAME: opens the entry, waits for its window at the top left
    local under_tray="300x160+$((SCREEN_W - 300))+34"
    region "$under_tray" "$WORK/before-menu.png"
    xdotool mousemove $((SCREEN_W - 12)) 16 click 3
    # The menu fills most of the region; a tooltip would change far less of it.
    wait_for 10 changed "$under_tray" "$WORK/before-menu.png" 20000 || fail "the tray menu did not open"
    sleep 0.3
    for _ in $(seq "$1"); do xdotool key Down; done
    xdotool key Return
    wait_for 10 window_of "$2" || fail "the menu did not open \"$2\""
    WIN=$(window_of "$2")
    xdotool windowmove --sync "$WIN" 0 0 2>/dev/null
    xdotool windowactivate --sync "$WIN" 2>/dev/null
    wait_for 10 active_is "$WIN" || fail "\"$2\" did not take the focus"
    sleep 0.5
}
