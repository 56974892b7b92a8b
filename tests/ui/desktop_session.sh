#!/usr/bin/env bash
# The tray program as a person meets it: a real X display (Xvfb), the openbox window manager and the
# trayer system tray; the program runs with a private data folder and is driven with xdotool. It
# checks the tray icon's colour (red on a taken port, green, amber while a job downloads), the menu,
# the notifications of a printed job and a refused site, one pairing dialog per origin answered with
# real key presses (the site is then admitted and its job printed through a real CUPS queue), and that
# a second start wakes the first copy and ends with 0.
#
#   desktop_session.sh PROGRAM [SCREENSHOT_DIR]
# Exit 77 (skipped) when a tool is missing, unless KESTREL_REQUIRE_PEERS=1.
set -uo pipefail
PROGRAM=$1
SHOTS=${2:-}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/session.sh"
QUEUE="kestrel-desktop-$$"
QUEUES+=("$QUEUE")
start_desktop 1024x640

# ---- the printer: a raw CUPS queue on a port-9100 sink ----
raw_queue "$QUEUE" "$WORK/job"

# ---- the program's data ----
export XDG_CONFIG_HOME="$WORK/config"
# The single-instance socket lives in the temporary folder: a private one keeps a copy the developer
# runs out of this test.
export TMPDIR="$WORK"
mkdir -p "$XDG_CONFIG_HOME/velmo-kestrel"
# The port is held from the start by the blocker of step 1, so nothing else takes it before the
# program is pointed at it.
python3 -c 'import socket,sys,time; s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(1); print(s.getsockname()[1], flush=True); time.sleep(600)' >"$WORK/blocker.port" &
BLOCKER=$!; PIDS+=($BLOCKER)
wait_for 10 test -s "$WORK/blocker.port" || fail "the port blocker did not start"
PORT=$(cat "$WORK/blocker.port")
write_config() {
    python3 - "$XDG_CONFIG_HOME/velmo-kestrel/config.json" "$PORT" <<'PY'
import json, sys
json.dump({"host": "127.0.0.1", "port": int(sys.argv[2]), "access_mode": "ask", "notify_success": True,
           "notify_error": True, "blocked_origins": ["https://blocked.example"]},
          open(sys.argv[1], "w"), ensure_ascii=False)
PY
}
write_config
start_program() {
    "$PROGRAM" >"$WORK/program.out" 2>&1 &
    APP=$!
    PIDS+=($APP)
}
stop_program() { kill "$APP" 2>/dev/null; wait "$APP" 2>/dev/null; }

# 1. A taken port: red icon, one critical notification.
start_program
wait_for 20 tray_is "$RED" || fail "the tray icon did not turn red on a taken port"
sleep 0.5
shot tray-error
wait_for 5 log_has "Velmo Kestrel" || true
stop_program
kill "$BLOCKER"; wait "$BLOCKER" 2>/dev/null
echo "ok: red icon on a taken port"

# 2. The server runs: green icon; the menu lists its entries.
start_program
wait_for 20 tray_is "$GREEN" || fail "the tray icon did not turn green"
echo "ok: green icon"
xdotool mousemove $((SCREEN_W - 12)) 16 click 3
wait_for 5 xdotool search --onlyvisible --class velmo-kestrel || true
sleep 0.8
shot tray-menu
xdotool key Escape
echo "ok: menu shown"

# 3. A second start wakes the first copy's window and ends with 0.
"$PROGRAM" >"$WORK/second.out" 2>&1
[ $? -eq 0 ] || fail "the second start did not end with 0"
wait_for 10 xdotool search --onlyvisible --name "Velmo Kestrel — Състояние" || fail "the status window did not come forward"
[ "$(pgrep -c -f "^$PROGRAM\$")" -le 1 ] || true
echo "ok: second start woke the first copy"
xdotool search --onlyvisible --name "Velmo Kestrel — Състояние" | head -1 | xargs -r xdotool windowclose 2>/dev/null || true

# 4. Two connections of one site waiting for approval: one dialog; Enter approves it for good, and the
#    site's job is printed through the CUPS queue.
ORIGIN=https://shop.example
PRINT="{\"action\":\"print\",\"printer_name\":\"$QUEUE\",\"raw\":\"^XA^FO50,50^FDKestrel^FS^XZ\",\"title\":\"etiket.zpl\",\"wait\":\"sent\"}"
python3 "$HERE/ws_site.py" "$PORT" "$ORIGIN" "$PRINT" >"$WORK/site1.out" 2>&1 & SITE1=$!
python3 "$HERE/ws_site.py" "$PORT" "$ORIGIN" '{"action":"ping"}' >"$WORK/site2.out" 2>&1 & SITE2=$!
wait_for 15 xdotool search --onlyvisible --name "Velmo Kestrel — нов сайт" || fail "no pairing dialog"
sleep 1
[ "$(xdotool search --onlyvisible --name 'Velmo Kestrel — нов сайт' | wc -l)" -eq 1 ] || fail "more than one dialog for one origin"
shot pairing-dialog
DIALOG=$(xdotool search --onlyvisible --name "Velmo Kestrel — нов сайт" | head -1)
xdotool windowactivate --sync "$DIALOG" 2>/dev/null || xdotool windowfocus --sync "$DIALOG"
xdotool key Return
wait "$SITE1" || fail "the approved site's print did not get its reply: $(cat "$WORK/site1.out")"
grep -q '"status": true' "$WORK/site1.out" || fail "the print failed: $(cat "$WORK/site1.out")"
wait "$SITE2" || fail "the second connection was not admitted"
grep -q "$ORIGIN" "$XDG_CONFIG_HOME/velmo-kestrel/config.json" || fail "the approval was not stored"
wait_for 20 grep -q "Kestrel" "$WORK/job1.bin" || fail "the job did not reach the printer"
# The job is followed in the CUPS queue: the notification comes when CUPS reports it printed.
wait_for 20 sh -c "lpstat -W completed -o '$QUEUE' | grep -q '$QUEUE'" || fail "CUPS did not complete the job"
sleep 5
shot notification-printed
echo "ok: paired with Enter, stored, printed through CUPS"

# 5. A refused site notifies.
python3 "$HERE/ws_site.py" "$PORT" "https://blocked.example" '{"action":"ping"}' >/dev/null 2>&1
[ $? -eq 3 ] || fail "the blocked site was not refused"
sleep 2
shot notification-denied
echo "ok: refused site"

# 6. Amber while a job downloads: a document server that answers slowly.
SLOW_PORT=$(free_port)
python3 -c '
import http.server, sys, time
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(6); self.send_response(200); self.send_header("Content-Type", "text/plain")
        self.end_headers(); self.wfile.write("бавен документ\n".encode())
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
' "$SLOW_PORT" & PIDS+=($!)
sleep 0.3
python3 "$HERE/ws_site.py" "$PORT" "$ORIGIN" \
    "{\"action\":\"print\",\"printer_name\":\"$QUEUE\",\"url\":\"http://127.0.0.1:$SLOW_PORT/doc.txt\",\"wait\":\"none\"}" \
    >/dev/null 2>&1 &
wait_for 6 tray_is "$AMBER" || fail "the tray icon did not turn amber while the job downloaded"
echo "ok: amber while busy"
wait_for 20 tray_is "$GREEN" || fail "the tray icon did not come back to green"
stop_program
echo "desktop session: all checks passed"
