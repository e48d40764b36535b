#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo: in a scratch root, with
# a private database cluster and a loopback server standing in for the
# ruleset vendor's, the sample ruleset (demo/ruleset) is downloaded,
# converted into per-classtype rule files and loaded into the signature
# database; policies are set and carried into the rule files; the engine
# configuration is generated; then the sensor is started and stopped inside
# a network namespace that the demo makes (skipped where namespaces are
# refused).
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
export KIVOZEB_PG_DIR=$work/pg KIVOZEB_PG_PORT=${KIVOZEB_DEMO_PG_PORT:-55433}
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  bash "$top/scripts/pg-cluster.sh" stop
  rm -rf "$work"
}
trap cleanup EXIT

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
python3 -m http.server --bind 127.0.0.1 --directory "$serve" "$port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  wget -q -O /dev/null "http://127.0.0.1:$port/open/suricata-5.0/version.txt" && break
  sleep 0.1
done
echo "etopen_server=http://127.0.0.1:$port" > "$package/etc/updater_source.conf"

# The package database, created from the shipped schema.
eval "$(bash scripts/pg-cluster.sh start)"
psql -q -d postgres -c "DROP DATABASE IF EXISTS kivozeb WITH (FORCE)" -c "CREATE DATABASE kivozeb"
psql -q -v ON_ERROR_STOP=1 -d kivozeb -f "$package/target/schema/kivo_create_postgresql" >/dev/null

# The router for the sensor part: job control played by the stand-in, the
# machine's iptables (run inside the demo's own network namespace), the WAN
# port on the namespace's veth "vA", a model with a secondary WAN, and sets
# of type hash:ip where the kernel has no hash:mac.
mkdir -p "$root/sbin" "$root/var/run/kivo-platform" "$root/etc.defaults"
for command in start stop reload; do
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$top/build-demo/platform/kivoupstart" "$command" > "$root/sbin/$command"
done
printf '#!/bin/sh\nexec /usr/sbin/iptables "$@"\n' > "$root/sbin/iptables"
mkdir -p "$root/usr/sbin"
printf '#!/bin/sh\nexec /usr/sbin/ipset "$@"\n' > "$root/usr/sbin/ipset"
chmod 0755 "$root"/sbin/* "$root/usr/sbin/ipset"
echo '{"wan": ["vA"]}' > "$root/var/run/kivo-platform/wan.json"
echo 'unique=kivoteka_birch_rt2600' > "$root/etc.defaults/kivoinfo.conf"
export KIVO_IPSET_MAC_SET_TYPE=hash:ip

# The router's clock settings, and a small City location database for the
# dashboard (written here, never downloaded).
mkdir -p "$root/etc/sysconfig" "$root/var/db/geoip-database"
echo "ZONE=UTC" > "$root/etc/sysconfig/clock"
perl "$top/tests/db/make_city_mmdb.pl" "$root/var/db/geoip-database/GeoLite2-City.mmdb"

TZ=UTC KIVOZEB_ROOT=$root "$top/build-demo/demo/kivozeb_demo"
