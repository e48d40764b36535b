#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo in a scratch root: the
# sample ruleset is read into rule records and policies are carried into a
# classtype's rule file.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
bash scripts/build.sh "$top/build" -DKIVOZEB_BUILD_TESTS=OFF -DKIVOZEB_BUILD_BENCH=OFF >/dev/null

root=$(mktemp -d /tmp/kivozeb-demo-XXXXXX)
chmod 0755 "$root"
trap 'rm -rf "$root"' EXIT
rules=$root/var/packages/Ormsgard/target/etc/rules/suricata
mkdir -p "$rules/rules" "$rules/signatures" "$root/var/packages/Ormsgard/etc" "$root/tmp" "$root/bin"
cp demo/ruleset/rules/* "$rules/rules/"
# The router's programs, played by the machine's own.
for program in mv cp rm tar touch mkdir; do
  printf '#!/bin/sh\nexec /bin/%s "$@"\n' "$program" > "$root/bin/$program"
  chmod 0755 "$root/bin/$program"
done

KIVOZEB_ROOT=$root "$top/build/demo/kivozeb_demo"
