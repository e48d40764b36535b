#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the suite against a
# private PostgreSQL cluster, the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (but for the tests labelled "repeat"), and a
# short, bounded fuzzing run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh

jobs=$(nproc)

# The database tests run side by side, each on a private cluster of its own
# that ctest hands out from a resource spec (tests/db_test_main.cpp takes and
# locks the one it is given). The clusters live in one folder, removed with
# their data when the run ends. A folder named by KIVOZEB_PG_DIR is the
# caller's: its clusters are only stopped.
slots=${KIVOZEB_PG_SLOTS_COUNT:-$(( jobs > 8 ? 8 : (jobs < 2 ? 2 : jobs) ))}
port0=${KIVOZEB_PG_PORT:-55432}
if [ -z "${KIVOZEB_PG_DIR:-}" ]; then
  pg_top=$(mktemp -d /tmp/kivozeb-pg.XXXXXX)
  chmod 0755 "$pg_top"
  finish=destroy
else
  pg_top=$KIVOZEB_PG_DIR
  install -d -m 0755 "$pg_top"
  finish=stop
fi
clusters() {
  local i
  for ((i = 0; i < slots; i++)); do
    KIVOZEB_PG_DIR=$pg_top/$i KIVOZEB_PG_PORT=$((port0 + i)) bash "$top/scripts/pg-cluster.sh" "$1"
  done
}
cleanup() {
  clusters "$finish" >/dev/null || true
  if [ "$finish" = destroy ]; then
    rm -f "$pg_top/resources.json"
    rmdir "$pg_top" 2>/dev/null || true
  fi
}
trap cleanup EXIT
KIVOZEB_PG_SLOTS=""
ids=""
for ((i = 0; i < slots; i++)); do
  eval "$(KIVOZEB_PG_DIR=$pg_top/$i KIVOZEB_PG_PORT=$((port0 + i)) bash scripts/pg-cluster.sh start)"
  KIVOZEB_PG_SLOTS="$KIVOZEB_PG_SLOTS${KIVOZEB_PG_SLOTS:+ }$PGHOST:$PGPORT"
  ids="$ids${ids:+,}{\"id\":\"$i\",\"slots\":1}"
done
# Whatever runs outside ctest's allocation reaches the first cluster.
export PGHOST=$pg_top/0/socket PGPORT=$port0 KIVOZEB_PG_SLOTS
resources=$pg_top/resources.json
printf '{"version":{"major":1,"minor":0},"local":[{"pg":[%s]}]}\n' "$ids" >"$resources"

# Debug information is kept to line tables (enough for every stack trace a
# failure or a sanitizer prints), which takes a third off the build; the
# sanitized tree is built at -O1, as the sanitizers advise, in half the time.
echo "== build and test"
bash scripts/build.sh "$top/build" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
ctest --test-dir "$top/build" -j"$jobs" --resource-spec-file "$resources" --output-on-failure

echo "== README examples"
# The check itself first, on small READMEs of its own: each case is the
# status it must end with and the README's text.
readme_cases=(
  0 $'Text.\n\n    $ export X=1\n    $ test "$X" = 1\n    $ echo a \\\n        b\n    a b\n'
  1 $'    $ true\n    $ false\n'
  1 $'    $ echo a\n    b\n'
  1 $'    $ printf \'a\\nb\\n\'\n    a\n'
  2 $'No example here.\n'
)
readme_dir=$(mktemp -d /tmp/kivozeb-readme-cases-XXXXXX)
for ((i = 0; i < ${#readme_cases[@]}; i += 2)); do
  printf '%s' "${readme_cases[i + 1]}" > "$readme_dir/README.md"
  status=0
  bash scripts/check-readme.sh "$readme_dir/README.md" >/dev/null 2>&1 || status=$?
  if [ "$status" -ne "${readme_cases[i]}" ]; then
    echo "check-readme.sh ended with $status instead of ${readme_cases[i]} on:" >&2
    cat "$readme_dir/README.md" >&2
    exit 1
  fi
done
rm -rf "$readme_dir"
bash scripts/check-readme.sh README.md

echo "== sanitizers (address, undefined behaviour)"
bash scripts/build.sh "$top/build-sanitize" -DKIVOZEB_SANITIZE=ON -DKIVOZEB_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
# The plain run's timings order the sanitized run: the longest tests start
# first, so that none is left to run alone at the end.
if [ -f "$top/build/Testing/Temporary/CTestCostData.txt" ]; then
  install -D -m 0644 "$top/build/Testing/Temporary/CTestCostData.txt" \
    "$top/build-sanitize/Testing/Temporary/CTestCostData.txt"
fi
# The tests labelled "repeat" (tests/test_costs.cmake says which and why)
# are left to the run above: the kill and crash walks repeat whole
# operations at every point, and the inline and firewall traffic tests and
# the parameterised suites past their first instances spend their time in
# the engine, the kernel and the database, through code the other sanitized
# tests already run.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$top/build-sanitize" -j"$jobs" --resource-spec-file "$resources" \
    --output-on-failure -LE repeat

echo "== fuzzing"
CC=clang CXX=clang++ bash scripts/build.sh "$top/build-fuzz" \
  -DKIVOZEB_BUILD_FUZZ=ON -DKIVOZEB_BUILD_TESTS=OFF -DKIVOZEB_BUILD_BENCH=OFF
bash fuzz/run.sh "$top/build-fuzz" "${KIVOZEB_FUZZ_SECONDS:-30}"
