#!/usr/bin/env bash
# A private PostgreSQL 15 cluster for the tests and the demo: its own data
# folder and socket directory, trust authentication for the user "postgres",
# backslash escapes read in ordinary string literals.
#
#   scripts/pg-cluster.sh start   initialise (first time) and start; prints
#                                 the environment to export (PGHOST, PGPORT)
#   scripts/pg-cluster.sh stop    stop it
#   scripts/pg-cluster.sh env     print the environment only
#   scripts/pg-cluster.sh destroy stop it and remove its folder (data,
#                                 socket and log)
#
# KIVOZEB_PG_DIR (default /tmp/kivozeb-pg), KIVOZEB_PG_PORT (default 55432)
# and KIVOZEB_PG_TIMEZONE (default UTC) choose where, which port and which
# server time zone.
set -euo pipefail

base=${KIVOZEB_PG_DIR:-/tmp/kivozeb-pg}
port=${KIVOZEB_PG_PORT:-55432}
zone=${KIVOZEB_PG_TIMEZONE:-UTC}
data=$base/data
socket=$base/socket
bindir=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || true)
if [ -z "$bindir" ]; then
  echo "PostgreSQL 15 server binaries not found (install postgresql-15)" >&2
  exit 1
fi

as_postgres() { runuser -u postgres -- "$@"; }

print_env() {
  echo "export PGHOST=$socket PGPORT=$port PGUSER=postgres"
}

init_cluster() {
  install -d -o postgres -g postgres -m 0700 "$data"
  install -d -o postgres -g postgres -m 0755 "$socket"
  as_postgres "$bindir/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >/dev/null
  cat >> "$data/postgresql.conf" <<CONF
# kivozeb private cluster
listen_addresses = ''
port = $port
unix_socket_directories = '$socket'
standard_conforming_strings = off
escape_string_warning = off
timezone = '$zone'
log_timezone = '$zone'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 100
CONF
}

case "${1:-}" in
  start)
    install -d -m 0755 "$base"
    install -d -o postgres -g postgres -m 0755 "$base/log"
    if [ ! -f "$data/PG_VERSION" ]; then
      init_cluster
    fi
    if ! as_postgres "$bindir/pg_ctl" -D "$data" status >/dev/null 2>&1; then
      as_postgres "$bindir/pg_ctl" -D "$data" -l "$base/log/server.log" -w -t 60 start >/dev/null
    fi
    print_env
    ;;
  stop)
    if [ -f "$data/PG_VERSION" ]; then
      as_postgres "$bindir/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    ;;
  env)
    print_env
    ;;
  destroy)
    if [ -f "$data/PG_VERSION" ]; then
      as_postgres "$bindir/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    if [ -d "$base" ]; then
      # Only a folder this script made: nothing in it but its own entries.
      for entry in "$base"/* "$base"/.[!.]*; do
        [ -e "$entry" ] || continue
        case "${entry##*/}" in
          data|socket|log) ;;
          *) echo "not removing $base: it holds ${entry##*/}" >&2; exit 1 ;;
        esac
      done
      rm -rf -- "$base"
    fi
    ;;
  --help | -h)
    echo "usage: $0 start|stop|env|destroy"
    ;;
  *)
    echo "usage: $0 start|stop|env|destroy" >&2
    exit 2
    ;;
esac
