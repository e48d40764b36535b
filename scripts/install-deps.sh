#!/usr/bin/env bash
# Installs what the project needs to build, test and run its demo on a
# minimal Debian 12 (as root). Safe to run again: it does nothing when
# everything is installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libpq-dev libjsoncpp-dev libpcre3-dev libboost-system-dev zlib1g-dev liblzma-dev libbz2-dev
  libmaxminddb-dev libgeoip-dev libmaxmind-db-writer-perl geoip-database
  postgresql postgresql-client
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  wget iptables ipset ethtool iproute2 python3 python3-yaml
  # run-time libraries of the inspection engine the tests load rules into
  libhtp2 libjansson4 liblz4-1 libmagic1 libmnl0 libnet1 libnetfilter-queue1
  libnfnetlink0 libnspr4 libnss3 libpcap0.8 libyaml-0-2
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

# Installing (or upgrading) the database server would start its packaged
# cluster, and an upgrade would stop a running one. The project never uses
# that cluster (it runs a private one on its own port and socket) and must
# not touch one that the machine's owner runs. While the packages install, a
# service policy forbids every start and stop; a policy already in place is
# left as it is, and the one put here is removed afterwards.
policy=/usr/sbin/policy-rc.d
placed_policy=no
remove_policy() {
  if [ "$placed_policy" = yes ]; then
    rm -f "$policy"
  fi
}
trap remove_policy EXIT
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
  printf '#!/bin/sh\n# placed by the project while it installs packages\nexit 101\n' > "$policy"
  chmod 0755 "$policy"
  placed_policy=yes
fi

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
