#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo: in a scratch root, with
# a private database cluster and a loopback server standing in for the
# ruleset vendor's, the sample ruleset (demo/ruleset) is downloaded,
# converted into per-classtype rule files and loaded into the signature
# database; policies are set and carried into the rule files; the engine
# configuration is generated; then the sensor is started and stopped.
#
# Everything runs inside a network namespace that the demo makes first, the
# router's as far as the sensor sees it: the machine's own firewall, NIC
# settings and network are never touched. The scratch root's firewall
# programs enter that namespace themselves, and refuse to run where it
# could not be made (the sensor part is then skipped).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
bash scripts/build.sh "$top/build-demo" -DKIVOZEB_BUILD_TESTS=OFF -DKIVOZEB_BUILD_BENCH=OFF >/dev/null

work=$(mktemp -d /tmp/kivozeb-demo-XXXXXX)
chmod 0755 "$work"
root=$work/root
serve=$work/serve
server_pid=
netns=kivozeb-demo-$$
netns_made=
export KIVOZEB_PG_DIR=$work/pg KIVOZEB_PG_PORT=${KIVOZEB_DEMO_PG_PORT:-55433}
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  bash "$top/scripts/pg-cluster.sh" stop
  [ -n "$netns_made" ] && ip netns del "$netns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The demo's network namespace, made before anything can run a firewall
# program: the WAN port on the veth "vA" with an address, a LAN bridge
# "br0", and the chains the router's firewall has before the package
# programs anything. The demo and the vendor's server run inside it
# (`inside`); the database is reached through its socket file.
prepare_netns() {
  local link chain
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
inside=()
if ip netns add "$netns" 2>/dev/null; then
  netns_made=yes
  if ! prepare_netns; then
    echo "cannot set up the demo's network namespace (iptables and the ip program are needed)" >&2
    exit 1
  fi
  inside=(ip netns exec "$netns")
  export KIVOZEB_DEMO_NETNS=$netns
else
  echo "this machine refuses network namespaces (root and the ip program are needed):" \
    "the firewall programs will refuse to run and the sensor part is skipped"
fi

# The package tree as the package installs it.
package=$root/var/packages/Ormsgard
cmake --install "$top/build-demo" --prefix "$package/target" >/dev/null
mkdir -p "$package/etc" "$package/target/etc/rules/suricata" "$root/var/db/kivozeb-database" \
  "$root/var/run" "$root/tmp/lock" "$root/bin" "$root/usr/bin"
chmod 1777 "$root/tmp"
# The router's programs, played by the machine's own.
for program in /bin/mv /bin/cp /bin/rm /bin/tar /bin/touch /bin/mkdir; do
  printf '#!/bin/sh\nexec %s "$@"\n' "$program" > "$root$program"
done
printf '#!/bin/sh\nexec /usr/bin/wget -q "$@"\n' > "$root/usr/bin/wget"
chmod 0755 "$root"/bin/* "$root/usr/bin/wget"

# The vendor's server on loopback, serving the sample ruleset.
mkdir -p "$serve/open/suricata-5.0" "$work/pack"
cp -r demo/ruleset/rules "$work/pack/rules"
tar -czf "$serve/open/suricata-5.0/emerging.rules.tar.gz" -C "$work/pack" rules
echo 10001 > "$serve/open/suricata-5.0/version.txt"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"${inside[@]}" python3 -m http.server --bind 127.0.0.1 --directory "$serve" "$port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  "${inside[@]}" wget -q -O /dev/null "http://127.0.0.1:$port/open/suricata-5.0/version.txt" && break
  sleep 0.1
done
echo "etopen_server=http://127.0.0.1:$port" > "$package/etc/updater_source.conf"

# The package database, created from the shipped schema.
eval "$(bash scripts/pg-cluster.sh start)"
PGOPTIONS='-c client_min_messages=warning' psql -q -d postgres \
  -c "DROP DATABASE IF EXISTS kivozeb WITH (FORCE)" -c "CREATE DATABASE kivozeb"
psql -q -v ON_ERROR_STOP=1 -d kivozeb -f "$package/target/schema/kivo_create_postgresql" >/dev/null

# The router for the sensor part: job control played by the stand-in, the
# machine's iptables and ipset, the WAN port on the namespace's veth "vA", a
# model with a secondary WAN, and sets of type hash:ip where the kernel has
# no hash:mac. Whoever runs them, the firewall programs act only inside the
# demo's namespace: they enter it, and without it they refuse.
mkdir -p "$root/sbin" "$root/var/run/kivo-platform" "$root/etc.defaults"
for command in start stop reload; do
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$top/build-demo/platform/kivoupstart" "$command" > "$root/sbin/$command"
done
mkdir -p "$root/usr/sbin"
for program in /sbin/iptables /sbin/iptables-restore /usr/sbin/ipset; do
  name=${program##*/}
  if [ -n "$netns_made" ]; then
    printf '#!/bin/sh\nexec nsenter --net=/var/run/netns/%s /usr/sbin/%s "$@"\n' "$netns" "$name"
  else
    printf '#!/bin/sh\necho "%s: not run outside the demo'"'"'s network namespace" >&2\nexit 1\n' "$name"
  fi > "$root$program"
done
chmod 0755 "$root"/sbin/* "$root/usr/sbin/ipset"
echo '{"wan": ["vA"]}' > "$root/var/run/kivo-platform/wan.json"
echo 'unique=kivoteka_birch_rt2600' > "$root/etc.defaults/kivoinfo.conf"
export KIVO_IPSET_MAC_SET_TYPE=hash:ip

# The router's clock settings, and a small City location database for the
# dashboard (written here, never downloaded).
mkdir -p "$root/etc/sysconfig" "$root/var/db/geoip-database"
echo "ZONE=UTC" > "$root/etc/sysconfig/clock"
perl "$top/tests/db/make_city_mmdb.pl" "$root/var/db/geoip-database/GeoLite2-City.mmdb"

TZ=UTC KIVOZEB_ROOT=$root "${inside[@]}" "$top/build-demo/demo/kivozeb_demo"
