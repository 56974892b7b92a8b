#!/usr/bin/env bash
# The program updating itself as a person meets it, on a real desktop (Xvfb, openbox, trayer): the
# running program (velmo-kestrel-update-old) asks a release service on loopback, refuses a tampered
# download, one of another size and one from a foreign host, each shown with its reason in "За нас";
# then downloads and verifies the real next version (velmo-kestrel-update-new, signed with the test
# key), offers it in its question, installs it on "Обнови сега" and restarts as it: the old process
# ends, the executable on disk is the new one byte for byte, the new process says its version in the
# log, over HTTP and over WebSocket, and refuses the older version that the service offers next.
# A kill during the replacement itself is tested in tests/maintenance/update_install_test.cpp.
#
#   update_session.sh OLD_PROGRAM NEW_PROGRAM [SCREENSHOT_DIR]
# Exit 77 (skipped) when a tool is missing, unless KESTREL_REQUIRE_PEERS=1.
set -uo pipefail
OLD=$1
NEW=$2
SHOTS=${3:-}
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in xclip openssl cmp; do
    if ! command -v "$tool" >/dev/null; then
        echo "update session: $tool is missing" >&2
        [ "${KESTREL_REQUIRE_PEERS:-}" = 1 ] && exit 1
        exit 77
    fi
done
source "$HERE/session.sh"
start_desktop 1400x900
KEY="$HERE/update_release_key.pem"
OLD_VERSION=$("$OLD" --version | awk '{print $NF}')
NEW_VERSION=$("$NEW" --version | awk '{print $NF}')
[ -n "$OLD_VERSION" ] && [ -n "$NEW_VERSION" ] && [ "$OLD_VERSION" != "$NEW_VERSION" ] ||
    fail "the two programs do not say two versions: \"$OLD_VERSION\", \"$NEW_VERSION\""

# ---- the release service: offers written into latest.json, the files it serves ----
REL="$WORK/releases"
mkdir -p "$REL/files"
cp "$NEW" "$REL/files/new"
cp "$OLD" "$REL/files/old"
cp "$NEW" "$REL/files/tampered"
head -c -1 "$NEW" >"$REL/files/short"
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(4096); b = f.read(1); f.seek(4096); f.write(bytes([b[0] ^ 1]))' \
    "$REL/files/tampered"
python3 "$HERE/release_service.py" serve "$REL" "$WORK/release.port" & PIDS+=($!)
wait_for 10 test -s "$WORK/release.port" || fail "the release service did not start"
BASE="http://127.0.0.1:$(cat "$WORK/release.port")"
offer() {  # offer FILE VERSION URL: the service offers VERSION, signed as FILE, to be fetched from URL
    python3 "$HERE/release_service.py" offer "$KEY" "$@" >"$REL/latest.json.tmp" &&
        mv "$REL/latest.json.tmp" "$REL/latest.json" || fail "could not write the offer of $2"
}
requested() { grep -qF -- "$1" "$REL/requests.log" 2>/dev/null; }

# ---- the old program, in the tray, with its release service named in its data folder ----
export XDG_CONFIG_HOME="$WORK/config"
export TMPDIR="$WORK"
DATA="$XDG_CONFIG_HOME/velmo-kestrel"
mkdir -p "$DATA" "$WORK/bin"
echo "$BASE" >"$DATA/release_service.url"
PORT=$(free_port)
ORIGIN=https://shop.example
site_config "$DATA/config.json" "$PORT" "$ORIGIN"
PROGRAM="$WORK/bin/velmo-kestrel"
# The restarted program is no child of this script: found by its executable (the old one's link says
# "(deleted)" once its file is replaced), and ended with the rest however the session ends.
running_new() {
    for exe in /proc/[0-9]*/exe; do
        [ "$(readlink "$exe" 2>/dev/null)" = "$PROGRAM" ] && { NEW_PID=${exe#/proc/}; NEW_PID=${NEW_PID%/exe}; return 0; }
    done
    return 1
}
trap 'running_new && kill "$NEW_PID" 2>/dev/null; cleanup' EXIT
cp "$OLD" "$PROGRAM"
offer "$NEW" "$NEW_VERSION" "$BASE/files/tampered"
"$PROGRAM" >"$WORK/program.out" 2>&1 & APP=$!; PIDS+=($APP)
wait_for 20 tray_is "$GREEN" || fail "the tray icon did not turn green"
log_has "Velmo Kestrel $OLD_VERSION стартира" || fail "the log does not say which version started"

window_shot() {  # window_shot NAME WINDOW: the window alone
    import -window "$2" "$WORK/$1.png" 2>/dev/null && { [ -z "$SHOTS" ] || cp "$WORK/$1.png" "$SHOTS/$1.png"; }
}
refused() {  # refused VERSION REASON: the log and "За нас" say the offer of VERSION was refused so
    wait_for 20 log_has "Обновяване до $1 отказано: $2" || fail "the log does not say $1 was refused: $2"
    wait_for 10 about_says "Обновяването е спряно — $1: $2" || fail "\"За нас\" does not show: $2 ($(cat "$WORK/label.txt"))"
}
# A refusal pops up a notification under the tray for 10 s, whose arrow covers the tray icon: a click
# there would be the notification's (which opens "Състояние"), so the menu waits until it has come and
# gone (the strip under the tray is the desktop's black again).
strip_brightness() {
    region "400x50+$((SCREEN_W - 420))+36" "$WORK/strip.png" &&
        convert "$WORK/strip.png" -colorspace gray -format '%[fx:round(mean*1000)]' info:
}
notification_shown() { [ "$(strip_brightness)" -ge 100 ]; }
no_notification() { [ "$(strip_brightness)" -lt 20 ]; }
notification_passes() {
    wait_for 10 notification_shown || fail "the refusal was not notified under the tray"
    wait_for 20 no_notification || fail "the notification under the tray did not go away"
}
ABOUT_NAME="Velmo Kestrel — За нас"
open_about() { from_menu 5 "$ABOUT_NAME"; ABOUT=$WIN; }
# Points in the window are given from its top left (the update label, whose top does not move) or
# from its bottom (the buttons under the label, which move down as the label grows).
at_top() { xdotool mousemove --window "$ABOUT" "$1" "$2" click 1; }
at_bottom() {
    eval "$(xdotool getwindowgeometry --shell "$ABOUT")"
    xdotool mousemove --window "$ABOUT" "$1" $((HEIGHT - $2)) click 1
}
LABEL_AT=(60 406)         # the update label's first line
CHECK_FROM_BOTTOM=(70 62)  # "Провери сега"
about_says() {  # about_says TEXT: the update label, as selecting it all and copying it gives, holds TEXT
    printf '' | xclip -i -selection clipboard
    at_top "${LABEL_AT[@]}"
    xdotool key --delay 60 ctrl+a ctrl+c
    xclip -o -selection clipboard >"$WORK/label.txt" 2>/dev/null
    at_top 300 "${LABEL_AT[1]}"   # a click elsewhere in it ends the selection (a second there would select a word)
    grep -qF -- "$1" "$WORK/label.txt"
}
check_now() { at_bottom "${CHECK_FROM_BOTTOM[@]}"; }

# 1. The first question at start: a download whose bytes are not the signed ones is refused, deleted,
#    and the program on disk stays as it was.
wait_for 20 requested "GET /files/tampered VelmoKestrelUpdater/kestrel_linux/$OLD_VERSION" ||
    fail "the program did not fetch the offered file"
wait_for 20 log_has "Обновяване до $NEW_VERSION отказано" || fail "the tampered download was not refused"
notification_passes
open_about
refused "$NEW_VERSION" "Свалената версия е повредена (SHA-256 не съвпада) — не е инсталирана"
[ -e "$PROGRAM.new" ] && fail "the refused download was left at $PROGRAM.new"
cmp -s "$PROGRAM" "$OLD" || fail "a refused download changed the program"
sleep 0.3
window_shot update-refused "$ABOUT"
echo "ok: a tampered download was refused and \"За нас\" says why"

# 2. "Провери сега": a download one byte shorter than the offer announces is refused with both sizes.
SIZE=$(stat -c %s "$NEW")
offer "$NEW" "$NEW_VERSION" "$BASE/files/short"
check_now
wait_for 20 requested "GET /files/short" || fail "the program did not fetch the offered file"
refused "$NEW_VERSION" "Свалената версия е с друг размер ($((SIZE - 1)) вместо $SIZE) — не е инсталирана"
[ -e "$PROGRAM.new" ] && fail "the refused download was left at $PROGRAM.new"
cmp -s "$PROGRAM" "$OLD" || fail "a refused download changed the program"
echo "ok: a download of another size was refused and \"За нас\" names both sizes"

# 3. "Провери сега": an offer from another host is refused before anything is fetched.
offer "$NEW" "$NEW_VERSION" "http://updates.example:${BASE##*:}/files/new"
check_now
refused "$NEW_VERSION" "Новата версия е от чужд адрес (updates.example) — не е инсталирана"
requested "GET /files/new" && fail "the program fetched a release from a foreign host"
UPDATE_GROUP="420x110+10+380"   # "Обновяване" in "За нас" (at the top left of the screen)
region "$UPDATE_GROUP" "$WORK/group-refused.png"
echo "ok: a release from a foreign host was refused unfetched"

# 4. "Провери сега" again: the real next version, signed with the release key, is downloaded,
#    verified and offered in the question.
offer "$NEW" "$NEW_VERSION" "$BASE/files/new"
wait_for 20 no_notification || fail "the notification under the tray did not go away"   # for the picture
SHA=$(sha256sum "$NEW" | cut -c1-12)
check_now
wait_for 60 log_has "Подписът на версия $NEW_VERSION е проверен ($SIZE байта, sha256 $SHA…)" ||
    fail "the new version was not downloaded and verified"
QUESTION_NAME="Velmo Kestrel — нова версия"
wait_for 10 window_of "$QUESTION_NAME" || fail "no question offered the new version"
QUESTION=$(window_of "$QUESTION_NAME")
sleep 0.5
# While the question waits, "За нас" already says the version is downloaded and shows "Обнови сега".
wait_for 10 changed "$UPDATE_GROUP" "$WORK/group-refused.png" 500 ||
    fail "while the question is open, \"За нас\" still shows the refusal"
# The picture: "За нас" (at the top left of the screen) and the question beside it.
eval "$(xdotool getwindowgeometry --shell "$ABOUT")"
about_bottom=$((Y + HEIGHT))
eval "$(xdotool getwindowgeometry --shell "$QUESTION")"
region "$((X + WIDTH + 2))x$((about_bottom > Y + HEIGHT ? about_bottom : Y + HEIGHT + 2))+0+0" "$WORK/update-offer.png" &&
    { [ -z "$SHOTS" ] || cp "$WORK/update-offer.png" "$SHOTS/"; }
cmp -s "$PROGRAM.new" "$NEW" || fail "the verified download is not the new program"
echo "ok: the new version was downloaded, verified and offered"

# 5. "Обнови сега" (the question's default button): the program replaces itself and restarts as the
#    new version. The service now offers the old version, which the new program must refuse.
offer "$OLD" "$OLD_VERSION" "$BASE/files/old"
xdotool windowactivate --sync "$QUESTION" 2>/dev/null
wait_for 10 active_is "$QUESTION" || fail "the question did not take the focus"
xdotool key Return
wait_for 20 log_has "Обновено до версия $NEW_VERSION" || {
    log_has "Обновяването е отложено" && fail "Return picked \"По-късно\""
    fail "the new version was not installed"
}
gone() { ! kill -0 "$APP" 2>/dev/null; }
wait_for 20 gone || fail "the old program (pid $APP) did not end"
log_has "Програмата се рестартира с новата версия" || fail "the old program did not log its restart"
wait "$APP"; code=$?
[ "$code" = 0 ] || fail "the old program ended with status $code"
cmp -s "$PROGRAM" "$NEW" || fail "the program on disk is not the new version"
[ -e "$PROGRAM.new" ] && fail "the download was left at $PROGRAM.new"
wait_for 20 running_new || fail "no new program runs"
[ "$NEW_PID" != "$APP" ] || fail "the new program has the old pid"
wait_for 20 log_has "Velmo Kestrel $NEW_VERSION стартира след обновяване" || fail "the log does not say the new version started"
status_version() {
    python3 -c 'import json, sys, urllib.request
print(json.load(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/status", timeout=5))["version"])' "$PORT"
}
wait_for 20 test "$(status_version)" = "$NEW_VERSION" || fail "/status says $(status_version), not $NEW_VERSION"
python3 "$HERE/ws_site.py" "$PORT" "$ORIGIN" '{"action":"ping"}' >"$WORK/ping.out" 2>&1 ||
    fail "the new program did not answer over WebSocket: $(cat "$WORK/ping.out")"
grep -qF "\"version\": \"$NEW_VERSION\"" "$WORK/ping.out" || fail "the WebSocket ping says $(cat "$WORK/ping.out")"
wait_for 20 tray_is "$GREEN" || fail "the new program's tray icon did not turn green"
echo "ok: \"Обнови сега\" restarted the program as $NEW_VERSION (pid $APP → $NEW_PID)"

# 6. The new program's own first question brings the old version: refused, and "За нас" says so.
wait_for 20 requested "GET /kestrel_linux/latest.json VelmoKestrelUpdater/kestrel_linux/$NEW_VERSION" ||
    fail "the new program did not ask the release service"
wait_for 20 log_has "Обновяване до $OLD_VERSION отказано" || fail "the new program did not refuse the older version"
notification_passes
open_about
refused "$OLD_VERSION" "Версия $OLD_VERSION не е по-нова от $NEW_VERSION — не е инсталирана"
requested "GET /files/old" && fail "the new program fetched an older release"
cmp -s "$PROGRAM" "$NEW" || fail "the refused older version changed the program"
sleep 0.3
window_shot update-older "$ABOUT"
echo "ok: the new program refused the older version"
echo "update session: all checks passed"
