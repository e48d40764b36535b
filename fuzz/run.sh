#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR/fuzz for SECONDS each, starting
# from its committed seed corpus (fuzz/corpus/<target>), on a copy so that
# the committed corpus is left as it is. Fails when a target crashes.
set -euo pipefail
build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
found=0
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target" _fuzz)
  work=$(mktemp -d)
  if [ -d "$here/corpus/$name" ]; then
    cp -r "$here/corpus/$name/." "$work/"
  fi
  echo "fuzzing $name for ${seconds}s"
  status=0
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$work" > "$work.log" 2>&1 || status=$?
  tail -n 5 "$work.log"
  rm -rf "$work" "$work.log"
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $name failed" >&2
    exit 1
  fi
done
if [ "$found" -eq 0 ]; then
  echo "no fuzz target in $build/fuzz" >&2
  exit 1
fi
