#!/bin/sh
# Starts the system services the real-peer tests talk to: the D-Bus system bus, the Avahi daemon
# (ippeveprinter registers itself over DNS-SD) and the CUPS scheduler on localhost:631.
#
# Idempotent: a service that already answers is left alone. Needs root (CI runs it before the tests).
# Tests start their own ippeveprinter and create their own CUPS queues; nothing else is set up here.
#
#     test-peers.sh [start]   starts what is missing
#     test-peers.sh report    tells whether each service answers, and what the scheduler and the
#                             kernel logged last (CI prints it when a test run fails)
set -u

# A scheduler started here runs under a watcher that notes every end and starts it again, however it
# ended: the tests need it for as long as they run.
WATCH_LOG=${TMPDIR:-/tmp}/kestrel-test-peers.log
CUPSD_CONF=${TMPDIR:-/tmp}/kestrel-test-cupsd.conf

log() { printf 'test-peers: %s\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
    log "needs root to start system services" >&2
    exit 1
fi

wait_until() {  # wait_until SECONDS COMMAND...
    limit=$(( $1 * 10 )); shift
    i=0
    while [ "$i" -lt "$limit" ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

bus_answers() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetId
}
avahi_answers() { avahi-daemon --check; }
cups_answers() { lpstat -r | grep -q 'is running'; }

report() {
    for service in bus avahi cups; do
        if "${service}_answers" >/dev/null 2>&1; then log "$service answers"; else log "$service does NOT answer"; fi
    done
    log "cupsd processes: $(pgrep -x cupsd | tr '\n' ' ')"
    [ -f "$WATCH_LOG" ] && { log "watcher log:"; tail -n 20 "$WATCH_LOG"; }
    log "scheduler error log (last lines):"
    tail -n 30 /var/log/cups/error_log 2>/dev/null
    log "kernel log (crashes, memory):"
    dmesg 2>/dev/null | grep -Ei 'segfault|oom|killed process|cupsd|avahi|general protection' | tail -n 20
}

if [ "${1:-start}" = report ]; then
    report
    exit 0
fi

status=0

if bus_answers >/dev/null 2>&1; then
    log "dbus system bus already running"
else
    mkdir -p /run/dbus
    # A socket left behind by a bus that died would make the new one refuse to start.
    [ -S /run/dbus/system_bus_socket ] && rm -f /run/dbus/system_bus_socket
    [ -f /run/dbus/pid ] && ! kill -0 "$(cat /run/dbus/pid)" 2>/dev/null && rm -f /run/dbus/pid
    dbus-daemon --system --fork
    if wait_until 10 bus_answers; then log "dbus system bus started"; else log "dbus did not start" >&2; status=1; fi
fi

if avahi_answers >/dev/null 2>&1; then
    log "avahi-daemon already running"
else
    avahi-daemon --no-drop-root --daemonize --no-chroot
    if wait_until 10 avahi_answers; then log "avahi-daemon started"; else log "avahi-daemon did not start" >&2; status=1; fi
fi

if cups_answers >/dev/null 2>&1; then
    log "cupsd already running"
else
    # The system's configuration, with queues and jobs written to disk at once instead of within 30 s:
    # a scheduler started again after a crash still has the queues the running tests made.
    { cat /etc/cups/cupsd.conf; echo "DirtyCleanInterval 0"; } >"$CUPSD_CONF"
    setsid sh -c '
        while :; do
            /usr/sbin/cupsd -f -c "$2"
            echo "$(date +%T) cupsd ended with status $?" >>"$1"
            sleep 1
        done' watch-cupsd "$WATCH_LOG" "$CUPSD_CONF" </dev/null >>"$WATCH_LOG" 2>&1 &
    if wait_until 15 cups_answers; then log "cupsd started"; else log "cupsd did not start" >&2; status=1; fi
fi

exit $status
