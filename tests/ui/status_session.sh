#!/usr/bin/env bash
# The status window as a person uses it: opened from a real tray (Xvfb, openbox, trayer), a site's jobs
# through two real CUPS queues (raw, on port-9100 sinks), a correction the user set for the label
# printer obeyed by the next job, and the three tabs shown and photographed.
#
#   status_session.sh PROGRAM [SCREENSHOT_DIR]
# Exit 77 (skipped) when a tool is missing, unless KESTREL_REQUIRE_PEERS=1.
set -uo pipefail
PROGRAM=$1
SHOTS=${2:-}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/session.sh"
LABEL="kestrel-label-$$"
OFFICE="kestrel-office-$$"
QUEUES+=("$LABEL" "$OFFICE")
start_desktop 1400x900

# ---- the printers: two raw CUPS queues on port-9100 sinks ----
sink() {  # sink PORT PREFIX: keeps every connection's bytes as PREFIX-N.bin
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
    open(f"{sys.argv[2]}-{n}.bin", "wb").write(data)
' "$1" "$2" & PIDS+=($!)
}
LABEL_PORT=$(free_port); sink "$LABEL_PORT" "$WORK/label"
OFFICE_PORT=$(free_port); sink "$OFFICE_PORT" "$WORK/office"
lpadmin -p "$LABEL" -E -v "socket://127.0.0.1:$LABEL_PORT" || fail "lpadmin could not create $LABEL"
lpadmin -p "$OFFICE" -E -v "socket://127.0.0.1:$OFFICE_PORT" || fail "lpadmin could not create $OFFICE"

# ---- the program ----
export XDG_CONFIG_HOME="$WORK/config"
export TMPDIR="$WORK"
mkdir -p "$XDG_CONFIG_HOME/velmo-kestrel"
PORT=$(free_port)
ORIGIN=https://shop.example
python3 - "$XDG_CONFIG_HOME/velmo-kestrel/config.json" "$PORT" "$ORIGIN" <<'PY'
import json, sys
json.dump({"host": "127.0.0.1", "port": int(sys.argv[2]), "access_mode": "list",
           "allowed_origins": [sys.argv[3]], "notify_success": False},
          open(sys.argv[1], "w"), ensure_ascii=False)
PY
"$PROGRAM" >"$WORK/program.out" 2>&1 & APP=$!; PIDS+=($APP)
wait_for 20 tray_is "$GREEN" || fail "the tray icon did not turn green"

# 1. A click on the tray icon opens the status window.
xdotool mousemove $((SCREEN_W - 12)) 16 click 1
NAME="Velmo Kestrel — Състояние"
wait_for 10 xdotool search --onlyvisible --name "$NAME" || fail "the tray click did not open the status window"
WIN=$(xdotool search --onlyvisible --name "$NAME" | head -1)
xdotool windowmove --sync "$WIN" 0 0 2>/dev/null; sleep 1
# The window sits at the top left; the points below are where its widgets show there (1400 × 900).
click_at() { xdotool mousemove "$1" "$2" click 1; sleep 0.8; }
echo "ok: the tray opened the status window"
shot status-printers

print() {  # print QUEUE COPIES: a site's raw label with paper A4
    python3 "$HERE/ws_site.py" "$PORT" "$ORIGIN" \
        "{\"action\":\"print\",\"printer_name\":\"$1\",\"raw\":\"^XA^FO50,50^FDKestrel^FS^XZ\",\"title\":\"etiket.zpl\",\"copies\":$2,\"paper\":\"A4\",\"wait\":\"sent\"}" \
        >"$WORK/site.out" 2>&1 || fail "the site's print failed: $(cat "$WORK/site.out")"
}

# 2. A job through CUPS shows in the log and the jobs tab.
print "$OFFICE" 2
wait_for 20 test -s "$WORK/office-1.bin" || fail "the office job did not reach its printer"
log_has "$OFFICE" || fail "the job is not in the log"
echo "ok: a site's job printed through CUPS"

# 3. The user sets a correction for the label printer in the printers tab (paper A6, at most one
#    copy): it is stored beside the engines, and the next job there obeys it and says so.
# Other queues of the machine may be listed too: the row is found by typing its name in the table,
# which searches the column of the clicked cell, so the click is on a name. The combo boxes are set
# from the keyboard, never through their popups (a popup that opens late swallows the next click),
# and each step is seen on the screen before the next one starts.
PAPER_BOX=178x30+234+643 COPIES_BOX=118x30+131+671
region() { import -window root -crop "$1" +repage "$2" 2>/dev/null; }
changed() {  # changed GEOMETRY BEFORE.png: the region no longer looks as it did (more than a cursor)
    region "$1" "$WORK/now.png" && [ "$(compare -metric AE "$2" "$WORK/now.png" null: 2>&1)" -gt 50 ]
}
step() {  # step GEOMETRY KEYS...: the keys, then wait until the region shows their effect
    region "$1" "$WORK/before.png"; local box=$1; shift
    xdotool key --delay 60 "$@"
    wait_for 10 changed "$box" "$WORK/before.png"
}
xdotool mousemove 200 300 click 1
wait_for 10 test "$(xdotool getactivewindow)" = "$WIN" || fail "the status window did not take the focus"
xdotool type --delay 20 "$LABEL"
region "$COPIES_BOX" "$WORK/before.png"; xdotool mousemove 190 686 click 1
wait_for 10 changed "$COPIES_BOX" "$WORK/before.png" || fail "the copies field did not take the focus"
step "$COPIES_BOX" ctrl+a 1 || fail "the copies field did not take the 1"
step "$PAPER_BOX" shift+Tab shift+Tab shift+Tab || fail "the paper box did not take the focus"
step "$PAPER_BOX" Home Down Down Down || fail "the paper box did not move to A6"   # as sent, A4, A5, A6
xdotool mousemove 1090 686 click 1   # "Запази за принтера"
wait_for 10 grep -qF "\"$LABEL\"" "$XDG_CONFIG_HOME/velmo-kestrel/config.json"
grep -q '"printer_settings"' "$XDG_CONFIG_HOME/velmo-kestrel/config.json" || fail "the correction was not stored"
python3 - "$XDG_CONFIG_HOME/velmo-kestrel/config.json" "$LABEL" <<'PY' || fail "the stored correction is not A6 / 1 copy"
import json, sys
own = json.load(open(sys.argv[1]))["printer_settings"][sys.argv[2]]
sys.exit(0 if own == {"paper": "A6", "max_copies": 1} else 1)
PY
shot status-correction
print "$LABEL" 3
wait_for 20 test -s "$WORK/label-1.bin" || fail "the label job did not reach its printer"
wait_for 10 log_has "хартия A6 вместо A4, копия 1 вместо 3" || fail "the job's message does not name the correction"
[ "$(grep -o '\^XA' "$WORK/label-1.bin" | wc -l)" -eq 1 ] || fail "the label printer got more than one copy"
echo "ok: the label printer's correction was obeyed and named"

# 4. The jobs and statistics tabs.
click_at 132 246; sleep 1
shot status-jobs
click_at 215 246; sleep 2
shot status-stats
echo "status session: all checks passed"
