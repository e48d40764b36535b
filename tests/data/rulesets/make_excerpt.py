#!/usr/bin/env python3
"""Rebuilds the committed ruleset excerpts from the full rulesets.

    make_excerpt.py SHARED_DATA_DIR OUTPUT_DIR

For each ruleset (et-open-2025, et-open-a) it keeps, in their own files and
in file order: the header of every rule file it draws from (with its licence
statement), per classtype the first three active and the first commented
rule lines, every rule whose msg holds a backslash, the first lines whose
msg holds a single quote or whose options hold an escaped double quote,
the longest lines, the first Minor and Informational rules, and the first
JA3 rules. Every tenth kept rule line of each file ends in CR LF, as rule
files edited on another system do. classification.config, reference.config,
LICENSE and BSD-License.txt are copied unchanged.
"""
import os
import re
import shutil
import sys

RULE = re.compile(r'^(#\s*)?(alert|drop|pass|reject)\s')
CLASSTYPE = re.compile(r'classtype:\s*([^;]+);')
MSG = re.compile(r'msg:\s*"((?:[^"\\]|\\.)*)"')


def select(lines):
    """Indexes (file, line) of the rule lines to keep."""
    keep = set()
    active_per_class = {}
    commented_per_class = {}
    counters = {}

    def first(name, limit, key):
        if counters.get(name, 0) < limit:
            counters[name] = counters.get(name, 0) + 1
            keep.add(key)

    longest = sorted(((len(text), key) for key, text in lines), reverse=True)[:3]
    keep.update(key for _, key in longest)
    for key, text in lines:
        commented = text.startswith('#')
        found = CLASSTYPE.search(text)
        classtype = found.group(1).strip() if found else ''
        table = commented_per_class if commented else active_per_class
        limit = 1 if commented else 3
        if table.get(classtype, 0) < limit:
            table[classtype] = table.get(classtype, 0) + 1
            keep.add(key)
        msg = MSG.search(text)
        if msg and '\\' in msg.group(1):
            keep.add(key)
        if msg and "'" in msg.group(1):
            first('quote', 6, key)
        if '\\"' in text:
            first('escaped', 3, key)
        if 'signature_severity Minor' in text:
            first('minor', 4, key)
        if 'signature_severity Informational' in text:
            first('informational', 4, key)
        if 'ja3_hash' in text and not commented:
            first('ja3', 8, key)
    return keep


def main():
    data, output = sys.argv[1], sys.argv[2]
    for name in ('et-open-2025', 'et-open-a'):
        source = os.path.join(data, name, 'rules')
        target = os.path.join(output, name, 'rules')
        os.makedirs(target, exist_ok=True)
        files = sorted(f for f in os.listdir(source) if f.endswith('.rules'))
        contents = {}
        lines = []
        for f in files:
            with open(os.path.join(source, f), 'rb') as handle:
                contents[f] = handle.read().decode('utf-8').split('\n')
            for number, text in enumerate(contents[f]):
                if RULE.match(text):
                    lines.append(((f, number), text))
        keep = select(lines)
        for f in files:
            kept = sorted(n for (g, n) in keep if g == f)
            if not kept:
                continue
            body = []
            for text in contents[f]:
                if RULE.match(text):
                    break
                body.append(text + '\n')
            for index, number in enumerate(kept):
                body.append(contents[f][number] + ('\r\n' if index % 10 == 9 else '\n'))
            with open(os.path.join(target, f), 'w', encoding='utf-8', newline='') as handle:
                handle.writelines(body)
        for extra in ('classification.config', 'reference.config', 'LICENSE', 'BSD-License.txt'):
            shutil.copyfile(os.path.join(source, extra), os.path.join(target, extra))


if __name__ == '__main__':
    main()
