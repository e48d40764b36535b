#!/bin/sh
# Reference figure for the ruleset conversion benchmark: the distribution's
# suricata-update, offline, on the same ruleset tarball, writing its rule
# files into one output folder, without testing or reloading an engine.
# Everything it writes goes to a temporary folder that is removed afterwards;
# it reads no configuration from /etc and, where the system allows, runs
# without network access.
#
# Usage: bench/suricata_update_convert.sh [extra suricata-update options]
#   KIVOZEB_DATA_DIR  folder holding et-open-2025/ (default ../shared/data
#                     beside the repository)
#   RUNS              number of timed runs per mode (default 3)
#   MODES             "merged" (its default: one suricata.rules), "no-merge"
#                     (one output file per ruleset file), or both (default
#                     "merged no-merge")
# Each run is timed with /usr/bin/time -v; the figures to read are "Elapsed
# (wall clock) time" and "Maximum resident set size".
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
data=${KIVOZEB_DATA_DIR:-$repo/../shared/data}
tarball=$(realpath "$data/et-open-2025/emerging.rules.tar.gz" 2>/dev/null || true)
if [ -z "$tarball" ] || [ ! -f "$tarball" ]; then
  echo "ruleset tarball et-open-2025/emerging.rules.tar.gz not found under $data" >&2
  exit 1
fi
command -v suricata-update >/dev/null || { echo "suricata-update is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/kivozeb-suricata-update-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

# Empty configuration files stand in for those under /etc/suricata (update
# settings, engine settings, rule filters); the engine version is given so
# that no engine is run.
for conf in update.yaml suricata.yaml enable.conf disable.conf modify.conf drop.conf; do
  : >"$work/$conf"
done

isolate=""
if unshare -n true 2>/dev/null; then
  isolate="unshare -n"
fi

runs=${RUNS:-3}
for mode in ${MODES:-merged no-merge}; do
  case $mode in
    merged) merge="" ;;
    no-merge) merge="--no-merge" ;;
    *) echo "unknown mode $mode (merged or no-merge)" >&2; exit 1 ;;
  esac
  i=1
  while [ "$i" -le "$runs" ]; do
    rm -rf "$work/data" "$work/out"
    mkdir "$work/data" "$work/out"
    echo "== $mode: run $i of $runs"
    # shellcheck disable=SC2086  # $isolate and $merge are empty or words
    /usr/bin/time -v $isolate suricata-update update --quiet \
      --config "$work/update.yaml" \
      --suricata-conf "$work/suricata.yaml" \
      --suricata-version 7.0.0 \
      --enable-conf "$work/enable.conf" \
      --disable-conf "$work/disable.conf" \
      --modify-conf "$work/modify.conf" \
      --drop-conf "$work/drop.conf" \
      --data-dir "$work/data" \
      --output "$work/out" \
      --url "file://$tarball" \
      --no-test --no-reload $merge \
      "$@" 2>&1 | grep -E "Elapsed|Maximum resident|Exit status|Error|error"
    echo "rule files written: $(find "$work/out" -name '*.rules' | wc -l)," \
         "rule lines: $(find "$work/out" -name '*.rules' -exec cat {} + | grep -cE '^#? ?(alert|drop|pass|reject)')"
    i=$((i + 1))
  done
done
