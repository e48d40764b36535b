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
#
# KIVOZEB_DEMO_PG_PORT (default 55433) chooses the port of the demo's
# database cluster. scripts/package-env.sh makes the same environment and
# keeps it, for requests of one's own.
set -euo pipefail
if [ $# -gt 0 ]; then
  case "$1" in
    --help | -h) echo "usage: bash scripts/demo.sh"; exit 0 ;;
    *) echo "usage: bash scripts/demo.sh" >&2; exit 2 ;;
  esac
fi
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
bash scripts/build.sh "$top/build-demo" -DKIVOZEB_BUILD_TESTS=OFF -DKIVOZEB_BUILD_BENCH=OFF >/dev/null

# The package environment (scratch root, database cluster, network
# namespace, the vendor's server), removed when the demo ends.
exports=$(bash scripts/package-env.sh prepare "$top/build-demo")
eval "$exports"
trap 'bash "$top/scripts/package-env.sh" stop "$KIVOZEB_ENV"' EXIT

# The demo runs inside the namespace, where the vendor's server is; the
# database is reached through its socket file.
inside=()
if [ -n "${KIVOZEB_DEMO_NETNS:-}" ]; then
  inside=(ip netns exec "$KIVOZEB_DEMO_NETNS")
else
  echo "the sensor part is skipped"
fi
TZ=UTC "${inside[@]}" "$top/build-demo/demo/kivozeb_demo"
