#!/usr/bin/env bash
# The status window as a person uses it: opened from a real tray (Xvfb, openbox, trayer), a site's jobs
# through real CUPS queues (raw, on port-9100 sinks), a correction the user set for the label printer
# obeyed by the next job, a test label from the printers tab, a job canceled and one printed again on
# another printer from the jobs tab, and the statistics saved as CSV through the file dialog.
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
HELD="kestrel-held-$$"   # CUPS keeps every job of this queue held until someone releases it
QUEUES+=("$LABEL" "$OFFICE" "$HELD")
start_desktop 1400x900

# ---- the printers: three raw CUPS queues on port-9100 sinks ----
raw_queue "$LABEL" "$WORK/label-"
raw_queue "$OFFICE" "$WORK/office-"
raw_queue "$HELD" "$WORK/held-" -o job-hold-until-default=indefinite

# ---- the program ----
export XDG_CONFIG_HOME="$WORK/config"
export TMPDIR="$WORK"
mkdir -p "$XDG_CONFIG_HOME/velmo-kestrel"
PORT=$(free_port)
ORIGIN=https://shop.example
site_config "$XDG_CONFIG_HOME/velmo-kestrel/config.json" "$PORT" "$ORIGIN"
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
active_is() { [ "$(xdotool getactivewindow getwindowname 2>/dev/null)" = "$1" ]; }  # a dialog took the keys
echo "ok: the tray opened the status window"
shot status-printers

print() {  # print QUEUE COPIES: a site's raw label with paper A4
    python3 "$HERE/ws_site.py" "$PORT" "$ORIGIN" \
        "{\"action\":\"print\",\"printer_name\":\"$1\",\"raw\":\"^XA^FO50,50^FDKestrel^FS^XZ\",\"title\":\"etiket\",\"copies\":$2,\"paper\":\"A4\",\"wait\":\"sent\"}" \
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
# which searches the column of the clicked cell, so the click is on a name (at the column's left edge:
# a long state of another queue narrows the names). The combo boxes are set from the keyboard, never
# through their popups (a popup that opens late swallows the next click), and each step is seen on the
# screen before the next one starts.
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
xdotool mousemove 40 300 click 1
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

# 4. A test label from the printers tab on the office queue: the kind is chosen from the keyboard
#    (from the copies field back to the kind box), the warning about raw data answered, and the
#    label goes raw onto the office printer and shows in the jobs tab.
KIND_BOX=258x30+660+615 JOBS_ROWS=1134x60+23+314 JOB_BUTTONS=450x30+22+671
region "$COPIES_BOX" "$WORK/before.png"   # the label's cap of 1 copy; the office has none
xdotool mousemove 40 300 click 1; xdotool type --delay 20 "$OFFICE"
wait_for 10 changed "$COPIES_BOX" "$WORK/before.png" || fail "the office row was not selected"
region "$COPIES_BOX" "$WORK/before.png"; xdotool mousemove 190 686 click 1
wait_for 10 changed "$COPIES_BOX" "$WORK/before.png" || fail "the copies field did not take the focus"
step "$KIND_BOX" shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab ||
    fail "the test kind box did not take the focus"
step "$KIND_BOX" Home Down || fail "the test kind box did not move to the ZPL label"
xdotool key Tab Tab space   # "Отпечатай тест"
wait_for 10 active_is "Velmo Kestrel" || fail "the raw data warning did not show"
xdotool key Return          # "Да"
wait_for 20 test -s "$WORK/office-2.bin" || fail "the test label did not reach the office printer"
grep -q '^\^XA' "$WORK/office-2.bin" && grep -qF "$OFFICE" "$WORK/office-2.bin" ||
    fail "the office printer did not get the test label as ZPL"
wait_for 10 log_has "Тестов етикет ZPL" || fail "the test label is not in the log"
sleep 1; shot status-test-label
echo "ok: the test label went raw onto the office printer"

# The jobs tab: a job is found by typing what names only it in the search field (the test label is the
# one job with ZPL in its title); the one row left is clicked, and the buttons under the table are seen
# enabled before one of them is clicked.
pick_job() {  # pick_job TEXT
    region "$JOBS_ROWS" "$WORK/before.png"
    xdotool mousemove 640 278 click 1; xdotool key ctrl+a; xdotool type --delay 20 "$1"
    wait_for 10 changed "$JOBS_ROWS" "$WORK/before.png" || return 1
    region "$JOB_BUTTONS" "$WORK/before.png"; xdotool mousemove 340 328 click 1
    wait_for 10 changed "$JOB_BUTTONS" "$WORK/before.png"
}

# 5. The test label printed again on the label printer: "Отпечатай пак на…", the printer chosen in
#    the dialog's list from the keyboard. The label printer gets the same bytes.
pick_job ZPL || fail "the test label's row was not selected"
xdotool mousemove 197 686 click 1   # "Отпечатай пак на…"
wait_for 10 active_is "Velmo Kestrel" || fail "the printer choice did not show"
xdotool type --delay 20 "$LABEL"
xdotool key Return
wait_for 20 test -s "$WORK/label-2.bin" || fail "the reprint did not reach the label printer"
cmp -s "$WORK/office-2.bin" "$WORK/label-2.bin" || fail "the label printer did not get the test label's bytes"
echo "ok: the test label was printed again on the label printer"

# 6. A job the spooler holds, canceled with "Откажи": canceled in the log and the history, gone from
#    the spooler, and nothing of it reached the printer.
held_listed() { lpstat -o "$HELD" 2>/dev/null | grep -q "^$HELD-"; }
print "$HELD" 1
wait_for 10 held_listed || fail "the held job is not in the spooler"
HELD_ID=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["job_id"])' "$WORK/site.out")
pick_job "$HELD" || fail "the held job's row was not selected"
xdotool mousemove 310 686 click 1   # "Откажи"
wait_for 20 log_has "#$HELD_ID Отказано" || fail "the held job was not canceled"
held_listed && fail "the spooler still lists the canceled job: $(lpstat -o "$HELD")"
python3 - "$XDG_CONFIG_HOME/velmo-kestrel/jobs.sqlite" "$HELD_ID" <<'PY' || fail "the history does not say canceled"
import sqlite3, sys
state = sqlite3.connect(sys.argv[1]).execute("SELECT state FROM jobs WHERE id = ?", (int(sys.argv[2]),)).fetchone()
sys.exit(0 if state == ("canceled",) else 1)
PY
sleep 1
! ls "$WORK"/held-*.bin >/dev/null 2>&1 || fail "the canceled job reached its printer"
shot status-canceled
echo "ok: a held job was canceled and never printed"
region "$JOBS_ROWS" "$WORK/before.png"; xdotool mousemove 640 278 click 1; xdotool key ctrl+a BackSpace
wait_for 10 changed "$JOBS_ROWS" "$WORK/before.png" || fail "the search field was not cleared"
shot status-jobs

# 7. The statistics, saved as CSV through the file dialog with the path typed from the keyboard: the
#    sections' headers and a row for each printer and source that printed here, with its counts.
STATS_BOX=1134x30+22+263
region "$STATS_BOX" "$WORK/before.png"; click_at 215 246
wait_for 10 changed "$STATS_BOX" "$WORK/before.png" || fail "the statistics did not show"
sleep 1; shot status-stats
xdotool mousemove 1094 278 click 1   # "Запази като CSV…"
wait_for 10 active_is "Статистика" || fail "the file dialog did not show"
xdotool key ctrl+a; xdotool type --delay 20 "$WORK/stats.csv"; xdotool key Return
wait_for 10 test -s "$WORK/stats.csv" || fail "the statistics were not saved"
python3 - "$WORK/stats.csv" "$OFFICE" "$LABEL" "$HELD" "$ORIGIN" <<'PY' || fail "the CSV does not hold the jobs printed: $(cat "$WORK/stats.csv")"
import csv, sys
path, office, label, held, origin = sys.argv[1:]
rows = list(csv.reader(open(path, encoding="utf-8-sig", newline=""), delimiter=";"))
assert rows[0] == ["По дни", "Заявки", "Страници", "Листа", "Грешки"], rows[0]
sections, current = {}, None
for row in rows:
    if row and row[1:] == ["Заявки", "Страници", "Листа", "Грешки"]:
        current = sections.setdefault(row[0], {})
    elif row and current is not None:
        current[row[0]] = [int(n) for n in row[1:]]
assert list(sections) == ["По дни", "По принтер", "По сайт"], list(sections)
# jobs, pages, sheets, errors: two copies and a test label on the office printer, a label and the test
# label again on the label printer, and the canceled job, which printed nothing.
assert sections["По принтер"] == {office: [2, 2, 3, 0], label: [2, 2, 2, 0], held: [1, 0, 0, 0]}, sections
assert sections["По сайт"] == {origin: [3, 2, 3, 0], "Тестова страница": [1, 1, 1, 0],
                               "Отпечатай пак": [1, 1, 1, 0]}, sections
assert [sum(c) for c in zip(*sections["По дни"].values())] == [5, 4, 5, 0], sections
PY
echo "ok: the statistics were saved as CSV"
echo "status session: all checks passed"
