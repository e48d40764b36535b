#!/usr/bin/env bash
# Compares the library's bulk load of the full et-open-2025 ruleset with a
# plain psql \copy of the same CSV file into the same empty table.
#
#   bench/bulk_load_compare.sh [path/to/kivozeb_bench] [runs]
#
# Needs the private cluster's environment (eval "$(scripts/pg-cluster.sh
# env)"): the database "kivozeb" on it is dropped and created again. The
# benchmark program writes the staging file of the ruleset to a scratch
# path (KIVOZEB_BENCH_CSV_OUT) and leaves the database with its classtypes;
# psql then loads that file. The psql figures include starting psql and
# connecting (a few milliseconds).
set -euo pipefail

bench=${1:-build/bench/kivozeb_bench}
runs=${2:-5}
: "${PGHOST:?set the cluster environment first (scripts/pg-cluster.sh env)}"

work=$(mktemp -d /tmp/kivozeb-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
csv=$work/signature.csv

echo "== library: staging file and bulk load ($runs repetitions)"
KIVOZEB_BENCH_CSV_OUT=$csv "$bench" --benchmark_filter='BM_Signature(CsvWrite|BulkLoad)' \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true
# Both benchmarks make a fresh database and add the classtypes in name
# order, so the class ids in the file match the ones stored now.

lines=$(wc -l < "$csv")
echo "== psql: $lines CSV lines, $(du -h "$csv" | cut -f1)"

time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

for mode in client server; do
  results=()
  for _ in $(seq "$runs"); do
    psql -q -d kivozeb -c "TRUNCATE signature"
    if [ "$mode" = client ]; then
      results+=("$(time_ms psql -q -d kivozeb -c "\\copy signature FROM '$csv' CSV")")
    else
      results+=("$(time_ms psql -q -d kivozeb -c "COPY signature FROM '$csv' DELIMITER ',' CSV;")")
    fi
  done
  loaded=$(psql -qAt -d kivozeb -c "SELECT count(*) FROM signature")
  echo "psql $mode-side copy: median $(printf '%s\n' "${results[@]}" | median) ms over $runs runs" \
       "(${results[*]} ms), $loaded rows"
done
