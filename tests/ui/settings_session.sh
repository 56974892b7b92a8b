#!/usr/bin/env bash
# The settings window, the hot-folder editor and the help window as a person uses them, all opened
# from the tray menu of the real program (Xvfb, openbox, trayer): a new port (the server moves, the
# tray follows), a site added to the allowed list (admitted without a question), a renewed local key
# (the old one refused at once), a hot folder added through the editor (a label dropped there prints
# once through a real CUPS queue and moves to "Отпечатани"), and the help page showing the new port.
#
#   settings_session.sh PROGRAM [SCREENSHOT_DIR]
# Exit 77 (skipped) when a tool is missing, unless KESTREL_REQUIRE_PEERS=1.
set -uo pipefail
PROGRAM=$1
SHOTS=${2:-}
HERE=$(cd "$(dirname "$0")" && pwd)
if ! command -v xclip >/dev/null; then
    echo "settings session: xclip is missing" >&2
    [ "${KESTREL_REQUIRE_PEERS:-}" = 1 ] && exit 1
    exit 77
fi
source "$HERE/session.sh"
QUEUE="kestrel-folder-$$"
QUEUES+=("$QUEUE")
start_desktop 1400x900

# ---- the printer: a raw CUPS queue on a port-9100 sink ----
raw_queue "$QUEUE" "$WORK/job"

# ---- the program ----
export XDG_CONFIG_HOME="$WORK/config"
export TMPDIR="$WORK"
DATA="$XDG_CONFIG_HOME/velmo-kestrel"
CONFIG="$DATA/config.json"
mkdir -p "$DATA"
OLD_PORT=$(free_port)
NEW_PORT=$(free_port)
while [ "$NEW_PORT" = "$OLD_PORT" ]; do NEW_PORT=$(free_port); done
ORIGIN=https://shop.example
python3 - "$CONFIG" "$OLD_PORT" <<'PY'
import json, sys
json.dump({"host": "127.0.0.1", "port": int(sys.argv[2]), "access_mode": "list", "allowed_origins": [],
           "notify_success": False, "notify_error": False},
          open(sys.argv[1], "w"), ensure_ascii=False)
PY
"$PROGRAM" >"$WORK/program.out" 2>&1 & APP=$!; PIDS+=($APP)
wait_for 20 tray_is "$GREEN" || fail "the tray icon did not turn green"

config_is() {  # config_is PYTHON_EXPRESSION: true of the stored configuration `c`
    python3 -c 'import json, sys; c = json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' \
        "$CONFIG" "$1" 2>/dev/null
}
site() { python3 "$HERE/ws_site.py" "$@" >"$WORK/site.out" 2>&1; }
refused() {  # refused PORT: nothing listens there
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)' "$1" 2>/dev/null
    [ $? -ne 0 ]
}
window_shot() {  # window_shot NAME WINDOW: the window alone, kept as docs/screenshots keeps them
    import -window "$2" "$WORK/$1.png" 2>/dev/null && { [ -z "$SHOTS" ] || cp "$WORK/$1.png" "$SHOTS/$1.png"; }
}
SETTINGS="Velmo Kestrel — Настройки"
# Where the settings window's widgets show with the window at the top left.
TAB_ACCESS="142 24" TAB_FOLDERS="383 24" TAB_PAGE=620x480+15+45 PORT_FIELD="400 181" SAVE="522 576"
ADD_ALLOWED="585 158" NEW_KEY="585 505" ADD_FOLDER="61 517" FOLDER_TABLE=610x400+24+96
click_at() { xdotool mousemove $1 click 1; }
tab() {  # tab PLACE NAME: another tab, seen on the screen
    region "$TAB_PAGE" "$WORK/page.png"
    click_at "$1"
    wait_for 10 changed "$TAB_PAGE" "$WORK/page.png" 2000 || fail "the tab \"$2\" did not show"
}
save_settings() {
    click_at "$SAVE"
    wait_for 10 sh -c "! xdotool search --onlyvisible --name '$SETTINGS' >/dev/null" ||
        fail "the settings window did not close on save"
}

# 1. A new port: the server restarts there, the old port is let go, the tray turns green again.
from_menu 2 "$SETTINGS"
click_at "$PORT_FIELD"
xdotool key --delay 60 ctrl+a
xdotool type --delay 40 "$NEW_PORT"
xdotool key Return   # the spin box passes Return to the window's default button, "Запази"
wait_for 10 config_is "c['port'] == $NEW_PORT" || fail "the new port was not stored"
TOKEN=$(cat "$DATA/local_token")
wait_for 20 site --token="$TOKEN" "$NEW_PORT" - '{"action":"ping"}' ||
    fail "the server did not answer on the new port: $(cat "$WORK/site.out")"
grep -q '"pong"' "$WORK/site.out" || fail "the ping on the new port got no pong"
wait_for 10 log_has "работи на ws://localhost:$NEW_PORT" || fail "the log does not name the new port"
refused "$OLD_PORT" || fail "the old port still takes connections"
wait_for 20 tray_is "$GREEN" || fail "the tray icon did not come back to green"
echo "ok: the server moved to port $NEW_PORT"

# 2. The settings show the new port; a site added to "Разрешени сайтове" is admitted without a question.
site "$NEW_PORT" "$ORIGIN" '{"action":"ping"}'
[ $? -eq 3 ] || fail "a site not in the list was admitted"
from_menu 2 "$SETTINGS"
window_shot settings-new-port "$WIN"
tab "$TAB_ACCESS" "Достъп на сайтове"
click_at "$ADD_ALLOWED"
wait_for 10 window_of "^Сайт$" || fail "\"Добави…\" did not ask for the site"
PROMPT=$(window_of "^Сайт$")
wait_for 10 active_is "$PROMPT" || fail "the site prompt did not take the focus"
xdotool type --delay 40 "Shop.Example/"   # stored as the server compares it: lower case, no slash
xdotool key Return
wait_for 10 sh -c "! xdotool search --onlyvisible --name '^Сайт$' >/dev/null" || fail "the site prompt stayed open"
save_settings
wait_for 10 config_is "c['allowed_origins'] == ['$ORIGIN'] and c['access_mode'] == 'list'" ||
    fail "the allowed site was not stored as $ORIGIN"
site "$NEW_PORT" "$ORIGIN" '{"action":"ping"}' || fail "the allowed site was refused: $(cat "$WORK/site.out")"
grep -q '"pong"' "$WORK/site.out" || fail "the allowed site got no answer: $(cat "$WORK/site.out")"
[ -z "$(window_of 'Velmo Kestrel — нов сайт')" ] || fail "an allowed site still brought a pairing dialog"
echo "ok: the allowed site was admitted"

# 3. A new local key: a program without an Origin that sends the old one is refused at once, even
#    though the settings are then closed without saving; the new key, as stored, is admitted.
OLD_TOKEN=$TOKEN   # admitted above
from_menu 2 "$SETTINGS"
tab "$TAB_FOLDERS" "Папки"   # away first: the window may show the tab it was closed on
tab "$TAB_ACCESS" "Достъп на сайтове"
click_at "$NEW_KEY"
wait_for 10 window_of "^Velmo Kestrel$" || fail "\"Нов ключ\" did not ask"
QUESTION=$(window_of "^Velmo Kestrel$")
wait_for 10 active_is "$QUESTION" || fail "the question did not take the focus"
xdotool key Return   # "Да"
wait_for 10 sh -c "[ \"\$(cat '$DATA/local_token')\" != '$OLD_TOKEN' ]" || fail "no new key was stored"
NEW_TOKEN=$(cat "$DATA/local_token")
wait_for 10 active_is "$WIN" || fail "the settings window did not get the focus back"
xdotool key Escape
wait_for 10 sh -c "! xdotool search --onlyvisible --name '$SETTINGS' >/dev/null" || fail "Escape did not close the settings"
site --token="$OLD_TOKEN" "$NEW_PORT" - '{"action":"ping"}'
[ $? -eq 3 ] || fail "a local program with the old key was admitted"
wait_for 5 log_has "Връзка без Origin и без верен ключ — отказана" || fail "the refusal is not in the log"
site --token="$NEW_TOKEN" "$NEW_PORT" - '{"action":"ping"}' || fail "the new key was refused: $(cat "$WORK/site.out")"
grep -q '"pong"' "$WORK/site.out" || fail "the new key got no answer"
echo "ok: the renewed key replaced the old one"

# 4. A hot folder added through the editor, for the raw queue; a label dropped there prints once and
#    moves to "Отпечатани". The printer is chosen from the keyboard by its place in the list, which
#    is the server's own order (other queues of the machine may be there too); asking for the list
#    also refreshes the one the editor is given.
HOT="$WORK/етикети"
mkdir -p "$HOT"
site "$NEW_PORT" "$ORIGIN" '{"action":"list_printers"}' || fail "the printers could not be listed"
PLACE=$(python3 -c '
import json, sys
names = [p["name"] for p in json.loads(open(sys.argv[1]).readline())["printers"]]
print(names.index(sys.argv[2]) + 1 if sys.argv[2] in names else "")' "$WORK/site.out" "$QUEUE")
[ -n "$PLACE" ] || fail "the program does not list $QUEUE"
from_menu 2 "$SETTINGS"
tab "$TAB_FOLDERS" "Папки"
region "$FOLDER_TABLE" "$WORK/table.png"
click_at "$ADD_FOLDER"
wait_for 10 window_of "^Папка за печат$" || fail "\"Добави…\" did not open the folder editor"
EDITOR=$(window_of "^Папка за печат$")
wait_for 10 active_is "$EDITOR" || fail "the folder editor did not take the focus"
# The folder field has the focus; the path is pasted, as xdotool cannot type every Cyrillic letter.
printf '%s' "$HOT" | xclip -selection clipboard
xdotool key --delay 60 ctrl+a ctrl+v
xdotool key --delay 60 Tab Tab Home   # past "Избери…" to the printer; Home is "Принтерът по подразбиране"
for _ in $(seq "$PLACE"); do xdotool key --delay 60 Down; done
sleep 0.5
window_shot folder-editor "$EDITOR"
xdotool key Return   # OK
wait_for 10 sh -c "! xdotool search --onlyvisible --name '^Папка за печат$' >/dev/null" ||
    fail "the folder editor did not take the folder"
wait_for 10 changed "$FOLDER_TABLE" "$WORK/table.png" || fail "the folder table did not show the new folder"
window_shot settings-folders "$WIN"
save_settings
python3 - "$CONFIG" "$HOT" "$QUEUE" <<'PY' || fail "the stored folder is not the one edited: $(grep -A12 hot_folders "$CONFIG")"
import json, sys
folders = json.load(open(sys.argv[1]))["hot_folders"]
sys.exit(0 if folders == [{"path": sys.argv[2], "printer": sys.argv[3], "orientation": "vertical", "copies": 1,
                           "scale": "fit", "after": "move", "enabled": True}] else 1)
PY
LABEL='^XA^FO50,50^A0N,40,40^FDПапка^FS^XZ'
printf '%s' "$LABEL" >"$WORK/label.zpl.part" && mv "$WORK/label.zpl.part" "$HOT/label.zpl"
wait_for 30 test -s "$WORK/job1.bin" || fail "the dropped label did not reach the printer"
[ "$(cat "$WORK/job1.bin")" = "$LABEL" ] || fail "the printer got other bytes than the label's"
wait_for 20 test -f "$HOT/Отпечатани/label.zpl" || fail "the printed label did not move to \"Отпечатани\""
[ ! -e "$HOT/label.zpl" ] || fail "the printed label stayed in the folder"
wait_for 5 log_has "Папка: label.zpl → Отпечатани" || fail "the move is not in the log"
echo "ok: the hot folder printed its label and moved it"

# 5. The help page shows the new port in its addresses and examples. Its text is read as a person
#    copies it: select all and copy in the focused page, then the clipboard.
HELP="Velmo Kestrel — Как да използваме"
from_menu 3 "$HELP"
window_shot help-new-port "$WIN"
xdotool mousemove 450 300 click 1
printf '' | xclip -selection clipboard
xdotool key --delay 80 ctrl+a ctrl+c
wait_for 10 sh -c "xclip -o -selection clipboard 2>/dev/null | grep -q 'ws://localhost:$NEW_PORT'" ||
    fail "the help page does not give ws://localhost:$NEW_PORT"
xclip -o -selection clipboard >"$WORK/help.txt" 2>/dev/null
grep -q "http://localhost:$NEW_PORT/velmo-print.js" "$WORK/help.txt" || fail "the script's address lacks the new port"
grep -q "port: $NEW_PORT" "$WORK/help.txt" || fail "the script example lacks the new port"
! grep -q "localhost:$OLD_PORT" "$WORK/help.txt" || fail "the help page still names the old port"
echo "ok: the help page shows port $NEW_PORT"

# The label was printed once: by now the watcher has scanned the folder several times more.
[ "$(ls "$WORK"/job*.bin | wc -l)" -eq 1 ] || fail "the label was printed more than once"
[ "$(grep -c "нов файл label.zpl" "$DATA/kestrel.log")" -eq 1 ] || fail "the folder took the label more than once"
echo "settings session: all checks passed"
