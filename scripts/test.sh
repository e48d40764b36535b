#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the suite against a
# private PostgreSQL cluster, the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short, bounded fuzzing run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh

# The tests' database cluster lives in a folder of its own, removed with its
# data when the run ends. A folder named by KIVOZEB_PG_DIR is the caller's:
# its cluster is only stopped.
if [ -z "${KIVOZEB_PG_DIR:-}" ]; then
  KIVOZEB_PG_DIR=$(mktemp -d /tmp/kivozeb-pg.XXXXXX)
  chmod 0755 "$KIVOZEB_PG_DIR"
  export KIVOZEB_PG_DIR
  trap 'bash "$top/scripts/pg-cluster.sh" destroy' EXIT
else
  trap 'bash "$top/scripts/pg-cluster.sh" stop' EXIT
fi
eval "$(bash scripts/pg-cluster.sh start)"

jobs=$(nproc)

echo "== build and test"
bash scripts/build.sh "$top/build"
ctest --test-dir "$top/build" -j"$jobs" --output-on-failure

echo "== sanitizers (address, undefined behaviour)"
bash scripts/build.sh "$top/build-sanitize" -DKIVOZEB_SANITIZE=ON -DKIVOZEB_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$top/build-sanitize" -j"$jobs" --output-on-failure

echo "== fuzzing"
CC=clang CXX=clang++ bash scripts/build.sh "$top/build-fuzz" \
  -DKIVOZEB_BUILD_FUZZ=ON -DKIVOZEB_BUILD_TESTS=OFF -DKIVOZEB_BUILD_BENCH=OFF
bash fuzz/run.sh "$top/build-fuzz" "${KIVOZEB_FUZZ_SECONDS:-30}"
