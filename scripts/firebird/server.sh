#!/usr/bin/env bash
# Test Firebird 3 server on loopback, for the test fixture "firebird".
#
#   server.sh start DIR   sets a fresh random SYSDBA password, starts the
#                         server (no guardian) as the user firebird, waits for
#                         a real login and writes DIR/env:
#                           FB_PASSWORD=<the run's SYSDBA password>
#                           FB_PORT=3050
#                           FB_REMOTE_CONF=<directory with a firebird.conf that
#                                           makes the client library use the
#                                           server; for the FIREBIRD variable>
#   server.sh stop DIR    stops the server that start started.
#
# Run inside scripts/sandbox.sh: it changes the security database and listens
# on 127.0.0.1:3050 of the current network namespace.
set -euo pipefail

command=${1:-}
dir=${2:-}
[ -n "$command" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

security_db=/var/lib/firebird/3.0/system/security3.fdb
port=3050
pidfile=$dir/firebird.pid

stop_server() {
    [ -f "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
}

case $command in
start)
    if [ ! -e /Pallumo/.tovrin-test-sandbox ]; then
        echo "$0: run the tests inside scripts/sandbox.sh" >&2
        exit 2
    fi
    mkdir -p "$dir"
    stop_server
    rm -f "$dir/env"

    # Letters and digits only, so that the env file needs no quoting. A
    # restart in the same folder keeps the password, as a real server does.
    if [ -s "$dir/password" ]; then
        password=$(cat "$dir/password")
    else
        password=$(head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24)
        (umask 077 && printf '%s' "$password" >"$dir/password")
    fi

    # The server is stopped: change the security database directly, as the
    # user firebird so that lock files stay the server's.
    printf "CREATE OR ALTER USER SYSDBA PASSWORD '%s';\nCOMMIT;\n" "$password" |
        runuser -u firebird -- env -u ISC_USER -u ISC_PASSWORD \
            isql-fb -q -b -user SYSDBA "$security_db" >"$dir/setup.log" 2>&1 ||
        { cat "$dir/setup.log" >&2; exit 1; }

    remote_conf=$dir/remote-conf
    mkdir -p "$remote_conf"
    printf 'Providers = Remote, Loopback\n' >"$remote_conf/firebird.conf"
    chmod 0755 "$remote_conf"
    chmod 0644 "$remote_conf/firebird.conf"

    start-stop-daemon --start --background --make-pidfile --pidfile "$pidfile" \
        --chuid firebird:firebird --exec /usr/sbin/firebird

    # Ready when a real login to the services manager succeeds.
    ready=0
    for _ in $(seq 1 200); do
        if env -u ISC_USER -u ISC_PASSWORD FIREBIRD="$remote_conf" \
            fbsvcmgr "localhost/$port:service_mgr" user SYSDBA password "$password" \
            info_server_version >/dev/null 2>&1; then
            ready=1
            break
        fi
        sleep 0.05
    done
    if [ "$ready" != 1 ]; then
        echo "$0: the Firebird server did not accept a login" >&2
        stop_server
        exit 1
    fi

    umask 077
    {
        echo "FB_PASSWORD=$password"
        echo "FB_PORT=$port"
        echo "FB_REMOTE_CONF=$remote_conf"
    } >"$dir/env.tmp"
    mv "$dir/env.tmp" "$dir/env"
    ;;
stop)
    stop_server
    rm -f "$dir/env"
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
