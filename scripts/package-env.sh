#!/usr/bin/env bash
# A package environment like the one the demo runs in, made from a build
# folder and kept until it is removed: a scratch root ($KIVOZEB_ROOT) with
# the package tree installed and the router's programs played by the
# machine's own, a private database cluster with the package database, and a
# network namespace of its own in which the scratch root's firewall programs
# act (without one they refuse to run).
#
#   eval "$(bash scripts/package-env.sh start [BUILD])"
#       makes one from BUILD (default: build, the test command's build),
#       loads the sample ruleset (demo/ruleset) through the ruleset updater
#       from a loopback server standing in for the vendor's, and prints the
#       environment to export: KIVOZEB_ROOT, PGHOST, PGPORT, PGUSER,
#       KIVOZEB_DEMO_NETNS (when a namespace was made), KIVO_IPSET_MAC_SET_TYPE
#       and KIVOZEB_ENV (the folder holding it all, under /tmp).
#   bash scripts/package-env.sh prepare BUILD
#       the same without the ruleset: the loopback server keeps running
#       until the environment is removed (the demo's own set-up).
#   bash scripts/package-env.sh stop [FOLDER]
#       removes the environment in FOLDER (default: $KIVOZEB_ENV): stops its
#       server and database cluster, deletes its namespace and its folder.
#
# KIVOZEB_DEMO_PG_PORT (default 55433) chooses the database cluster's port;
# its socket is in the environment's own folder, so environments made side
# by side do not meet. Progress and errors go to standard error; standard
# output carries only the lines to export. Exit status: 0 done, 1 failed
# (whatever was made is removed), 2 bad command line.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'USAGE'
usage: eval "$(bash scripts/package-env.sh start [BUILD])"
       bash scripts/package-env.sh prepare BUILD
       bash scripts/package-env.sh stop [FOLDER]
       bash scripts/package-env.sh --help
USAGE
}

# Removes the environment in folder $1, made by this script (it holds the
# "exports" file written first).
remove_env() {
  local work=$1 netns
  case "$work" in
    /tmp/kivozeb-env-*) ;;
    *) echo "package-env.sh: not an environment folder: $work" >&2; return 1 ;;
  esac
  [ -d "$work" ] || return 0
  if [ ! -f "$work/made-by-package-env" ]; then
    echo "package-env.sh: not removing $work: not made by this script" >&2
    return 1
  fi
  if [ -f "$work/server.pid" ]; then
    kill "$(cat "$work/server.pid")" 2>/dev/null || true
  fi
  KIVOZEB_PG_DIR=$work/pg bash "$top/scripts/pg-cluster.sh" stop
  if [ -f "$work/netns" ]; then
    netns=$(cat "$work/netns")
    ip netns del "$netns" 2>/dev/null || true
  fi
  rm -rf -- "$work"
}

# The network namespace: the WAN port on the veth "vA" with an address, a
# LAN bridge "br0", and the chains the router's firewall has before the
# package programs anything.
prepare_netns() {
  local netns=$1 link chain
  ip -n "$netns" link add vA type veth peer name vAp &&
    ip -n "$netns" link add lan0 type veth peer name lan0p &&
    ip -n "$netns" link add br0 type bridge &&
    ip -n "$netns" link set lan0 master br0 &&
    ip -n "$netns" addr add 10.9.0.1/24 dev vA &&
    ip -n "$netns" addr add 192.168.1.1/24 dev br0 || return 1
  for link in lo vA vAp lan0 lan0p br0; do
    ip -n "$netns" link set "$link" up || return 1
  done
  for chain in KIVO_INPUT_ACCEPT KIVO_FORWARD_ACCEPT ZEB_INPUT ZEB_OUTPUT ZEB_FORWARD; do
    ip netns exec "$netns" /usr/sbin/iptables -N "$chain" || return 1
  done
  ip netns exec "$netns" /usr/sbin/iptables -A INPUT -j KIVO_INPUT_ACCEPT &&
    ip netns exec "$netns" /usr/sbin/iptables -A FORWARD -j KIVO_FORWARD_ACCEPT
}

# Makes the environment from build folder $1 in the new folder $work and
# writes the lines to export into $work/exports; the loopback server runs
# (its pid in $work/server.pid).
prepare() {
  local build=$1 root=$work/root serve=$work/serve netns=kivozeb-env-$$ netns_made='' port program name command
  local inside=()
  if ip netns add "$netns" 2>/dev/null; then
    echo "$netns" > "$work/netns"
    netns_made=yes
    if ! prepare_netns "$netns"; then
      echo "cannot set up the network namespace (iptables and the ip program are needed)" >&2
      return 1
    fi
    inside=(ip netns exec "$netns")
  else
    echo "this machine refuses network namespaces (root and the ip program are needed):" \
      "the firewall programs will refuse to run" >&2
  fi

  # The package tree as the package installs it.
  local package=$root/var/packages/Ormsgard
  cmake --install "$build" --prefix "$package/target" >/dev/null
  mkdir -p "$package/etc" "$package/target/etc/rules/suricata" "$root/var/db/kivozeb-database" \
    "$root/var/run" "$root/tmp/lock" "$root/bin" "$root/usr/bin"
  chmod 1777 "$root/tmp"
  # The router's programs, played by the machine's own.
  for program in /bin/mv /bin/cp /bin/rm /bin/tar /bin/touch /bin/mkdir; do
    printf '#!/bin/sh\nexec %s "$@"\n' "$program" > "$root$program"
  done
  printf '#!/bin/sh\nexec /usr/bin/wget -q "$@"\n' > "$root/usr/bin/wget"
  chmod 0755 "$root"/bin/* "$root/usr/bin/wget"

  # The vendor's server on loopback (inside the namespace), serving the
  # sample ruleset.
  mkdir -p "$serve/open/suricata-5.0" "$work/pack"
  cp -r "$top/demo/ruleset/rules" "$work/pack/rules"
  tar -czf "$serve/open/suricata-5.0/emerging.rules.tar.gz" -C "$work/pack" rules
  echo 10001 > "$serve/open/suricata-5.0/version.txt"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "${inside[@]}" python3 -m http.server --bind 127.0.0.1 --directory "$serve" "$port" >/dev/null 2>&1 &
  echo $! > "$work/server.pid"
  for _ in $(seq 50); do
    "${inside[@]}" wget -q -O /dev/null "http://127.0.0.1:$port/open/suricata-5.0/version.txt" && break
    sleep 0.1
  done
  echo "etopen_server=http://127.0.0.1:$port" > "$package/etc/updater_source.conf"

  # The package database, created from the shipped schema.
  eval "$(KIVOZEB_PG_DIR=$work/pg KIVOZEB_PG_PORT=${KIVOZEB_DEMO_PG_PORT:-55433} \
    bash "$top/scripts/pg-cluster.sh" start)"
  PGOPTIONS='-c client_min_messages=warning' psql -q -d postgres \
    -c "DROP DATABASE IF EXISTS kivozeb WITH (FORCE)" -c "CREATE DATABASE kivozeb" >&2
  psql -q -v ON_ERROR_STOP=1 -d kivozeb -f "$package/target/schema/kivo_create_postgresql" >/dev/null

  # The router for the sensor: job control played by the stand-in, the
  # machine's iptables and ipset, the WAN port on the namespace's veth "vA",
  # a model with a secondary WAN, and sets of type hash:ip where the kernel
  # has no hash:mac. Whoever runs them, the firewall programs act only
  # inside the namespace: they enter it, and without it they refuse.
  mkdir -p "$root/sbin" "$root/var/run/kivo-platform" "$root/etc.defaults" "$root/usr/sbin"
  for command in start stop reload; do
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$build/platform/kivoupstart" "$command" > "$root/sbin/$command"
  done
  # No inspection engine runs here: the engine job is a stand-in that
  # answers the engine's command socket as a start asks it (the rules the
  # generated configuration lists, all loaded).
  mkdir -p "$root/etc/init"
  echo "$build/demo/kivozeb_engine_standin" > "$root/etc/init/kivosuricata.exec"
  for program in /sbin/iptables /sbin/iptables-restore /usr/sbin/ipset; do
    name=${program##*/}
    if [ -n "$netns_made" ]; then
      printf '#!/bin/sh\nexec nsenter --net=/var/run/netns/%s /usr/sbin/%s "$@"\n' "$netns" "$name"
    else
      printf '#!/bin/sh\necho "%s: not run outside the package environment'"'"'s network namespace" >&2\nexit 1\n' "$name"
    fi > "$root$program"
  done
  chmod 0755 "$root"/sbin/* "$root/usr/sbin/ipset"
  echo '{"wan": ["vA"]}' > "$root/var/run/kivo-platform/wan.json"
  echo 'unique=kivoteka_birch_rt2600' > "$root/etc.defaults/kivoinfo.conf"

  # The router's clock settings, and a small City location database for the
  # dashboard (written here, never downloaded).
  mkdir -p "$root/etc/sysconfig" "$root/var/db/geoip-database"
  echo "ZONE=UTC" > "$root/etc/sysconfig/clock"
  perl "$top/tests/db/make_city_mmdb.pl" "$root/var/db/geoip-database/GeoLite2-City.mmdb"

  {
    echo "export KIVOZEB_ENV=$work KIVOZEB_ROOT=$root"
    echo "export PGHOST=$PGHOST PGPORT=$PGPORT PGUSER=postgres"
    echo "export KIVO_IPSET_MAC_SET_TYPE=hash:ip"
    if [ -n "$netns_made" ]; then
      echo "export KIVOZEB_DEMO_NETNS=$netns"
    fi
  } > "$work/exports"
}

# Makes a new environment from build folder $1; with $2 = update, loads the
# sample ruleset and stops the server. Prints the lines to export.
make_env() {
  local build=$1 mode=$2
  if [ ! -x "$build/platform/kivowebapi" ] || [ ! -x "$build/demo/kivozeb_demo" ]; then
    echo "package-env.sh: no build in $build (bash scripts/build.sh $build makes one)" >&2
    return 1
  fi
  build=$(cd "$build" && pwd)
  work=$(mktemp -d /tmp/kivozeb-env-XXXXXX)
  chmod 0755 "$work"
  touch "$work/made-by-package-env"
  # Whatever was made is removed when the environment cannot be finished.
  trap 'remove_env "$work" || true' EXIT
  prepare "$build"
  if [ "$mode" = update ]; then
    (
      # shellcheck disable=SC1091
      . "$work/exports"
      inside=()
      if [ -n "${KIVOZEB_DEMO_NETNS:-}" ]; then
        inside=(ip netns exec "$KIVOZEB_DEMO_NETNS")
      fi
      TZ=UTC "${inside[@]}" "$build/demo/kivozeb_demo" --update-only >&2
    )
    kill "$(cat "$work/server.pid")" 2>/dev/null || true
    rm -f "$work/server.pid"
  fi
  trap - EXIT
  cat "$work/exports"
}

case "${1:-}" in
  --help | -h)
    usage
    ;;
  start)
    [ $# -le 2 ] || { usage >&2; exit 2; }
    make_env "${2:-$top/build}" update
    ;;
  prepare)
    [ $# -eq 2 ] || { usage >&2; exit 2; }
    make_env "$2" server
    ;;
  stop)
    [ $# -le 2 ] || { usage >&2; exit 2; }
    folder=${2:-${KIVOZEB_ENV:-}}
    if [ -z "$folder" ]; then
      echo "package-env.sh: no environment named (KIVOZEB_ENV is not set)" >&2
      exit 2
    fi
    remove_env "$folder"
    ;;
  *)
    usage >&2
    exit 2
    ;;
esac
