#!/usr/bin/python3
"""Reads every .rules file of a ruleset folder with Debian's suricata-update
rule module (rule.parse_fileobj), the comparison point of the rule parser
benchmark (BM_ParseSignatureEveryRuleLine in kivozeb_bench).

Usage: bench/suricata_update_parse.py [RULES_FOLDER] [RUNS]
Default folder: $KIVOZEB_DATA_DIR/et-open-2025/rules, else
../shared/data/et-open-2025/rules beside the repository. Prints the rules
read per run, the best and median time of RUNS runs (default 5), the rules
per second of the best run and the peak resident memory.
"""

import os
import resource
import statistics
import sys
import time

from suricata.update import rule


def default_folder():
    data = os.environ.get("KIVOZEB_DATA_DIR")
    if not data:
        here = os.path.dirname(os.path.abspath(__file__))
        data = os.path.join(here, "..", "..", "shared", "data")
    return os.path.join(data, "et-open-2025", "rules")


def read_all(files):
    count = 0
    for name in files:
        with open(name, encoding="utf-8") as fileobj:
            count += len(rule.parse_fileobj(fileobj))
    return count


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else default_folder()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".rules"))
    if not files:
        sys.exit("no .rules files in " + folder)
    times = []
    count = 0
    for _ in range(runs):
        start = time.perf_counter()
        count = read_all(files)
        times.append(time.perf_counter() - start)
    best = min(times)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("suricata-update rule.parse_fileobj: %d files, %d rules per run" % (len(files), count))
    print("best %.1f ms, median %.1f ms over %d runs, %.0f rules/s, peak RSS %.1f MiB"
          % (best * 1000, statistics.median(times) * 1000, runs, count / best, peak_mib))


if __name__ == "__main__":
    main()
