#!/usr/bin/env bash
# Runs the Wine test program against this machine's CUPS: a raw queue of its own on a loopback port
# (the program itself listens there as the printer), a one-page PDF rendered to a picture by pdftoppm
# (the GDI test prints it), and a Wine prefix kept beside the program (the first start makes it, in
# 10–20 s). Exit 77 (skipped) without Wine or CUPS, unless KESTREL_REQUIRE_PEERS=1 asks for them.
#
# usage: run_wine_test.sh kestrel_wine_test.exe
set -uo pipefail
exe=$1
missing() {
    if [ "${KESTREL_REQUIRE_PEERS:-0}" = 1 ]; then
        echo "wine test: $1 (required)" >&2
        exit 1
    fi
    echo "wine test: $1 — skipped"
    exit 77
}

wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
    if command -v "$candidate" >/dev/null 2>&1; then
        wine=$(command -v "$candidate")
        break
    fi
done
[ -n "$wine" ] || missing "Wine is not installed"
lpstat -r 2>/dev/null | grep -q 'is running' || missing "CUPS is not running"
command -v pdftoppm >/dev/null 2>&1 || missing "pdftoppm is not installed"

work=$(mktemp -d)
queue="KestrelWine$$"
cleanup() {
    lpadmin -x "$queue" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
lpadmin -p "$queue" -E -v "socket://127.0.0.1:$port" -o printer-is-shared=false || exit 1

# A one-page A4 PDF with a line of text and a frame, written by hand (offsets counted here).
python3 - "$work/page.pdf" <<'EOF'
import sys
content = b"BT /F1 24 Tf 72 760 Td (Kestrel under Wine) Tj ET 50 50 495 742 re S"
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
]
out = bytearray(b"%PDF-1.4\n")
offsets = []
for i, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
for o in offsets:
    out += b"%010d 00000 n \n" % o
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[1], "wb").write(out)
EOF
pdftoppm -r 50 -singlefile "$work/page.pdf" "$work/page" || exit 1

export WINEPREFIX="$(cd "$(dirname "$exe")" && pwd)/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export KESTREL_WINE_QUEUE="$queue" KESTREL_WINE_SINK_PORT="$port" KESTREL_WINE_PAGE="$work/page.ppm"
"$wine" "$exe" --gtest_color=no
status=$?
"$(dirname "$wine")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null
exit $status
