#!/usr/bin/env bash
# Installs what the project needs to build, test and run its demo on a
# minimal Debian 12 (as root). Safe to run again: it does nothing when
# everything is installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libpq-dev libjsoncpp-dev libpcre3-dev libboost-system-dev
  libmaxminddb-dev libgeoip-dev libmaxmind-db-writer-perl geoip-database
  postgresql postgresql-client
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  wget iptables ipset ethtool iproute2 python3 python3-yaml
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The packaged server's own cluster is not used: the project runs a private one.
if command -v pg_ctlcluster >/dev/null 2>&1; then
  pg_ctlcluster 15 main stop >/dev/null 2>&1 || true
fi
