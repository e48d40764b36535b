#!/usr/bin/env bash
# Runs the example commands of a README (default README.md) as written, one
# after the other in one shell started from this folder with a bare
# environment (PATH and HOME only), and fails on the first that fails.
#
# An example command is a line of an indented code block starting with
# "$ " (the lines after it belong to it until the shell reads it whole); the
# block's other lines up to the next command are its expected standard
# output, compared line for line. The set-up commands themselves
# (bash scripts/demo.sh, bash scripts/test.sh) are not run: this check runs
# after them. An environment the examples make with scripts/package-env.sh
# and leave behind (after a failure) is removed at the end.
#
#   bash scripts/check-readme.sh [README]
#
# Exit status: 0 every example ran as shown, 1 one did not (it is shown
# with its status and output), 2 bad command line or no example found.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: bash scripts/check-readme.sh [README]"; }
case "${1:-}" in
  --help | -h) usage; exit 0 ;;
  -*) usage >&2; exit 2 ;;
esac
if [ $# -gt 1 ]; then
  usage >&2
  exit 2
fi
readme=$(realpath "${1:-$top/README.md}")

work=$(mktemp -d /tmp/kivozeb-readme-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Reads the examples into $work: command.N (the command), expected.N (its
# output, when the README shows one); prints how many there are.
count=$(python3 - "$readme" "$work" <<'PYTHON'
import subprocess, sys

readme, work = sys.argv[1], sys.argv[2]
setup = {"bash scripts/demo.sh", "bash scripts/test.sh"}

def complete(text):
    # A backslash at the very end passes the syntax check, but the command
    # goes on on the next line.
    if text.endswith("\\"):
        return False
    return subprocess.run(["bash", "-n"], input=text, text=True, capture_output=True).returncode == 0

examples = []  # [command, expected output lines]
open_command = False  # the last command is not whole yet
collecting = False    # lines of the block after a whole command are its output
with open(readme, encoding="utf-8") as f:
    for line in f.read().split("\n"):
        code = line[4:] if line.startswith("    ") else None
        if open_command:
            examples[-1][0] += "\n" + (code if code is not None else line)
            open_command = not complete(examples[-1][0])
            collecting = not open_command
            continue
        if code is None:
            collecting = False
            continue
        if code.startswith("$ "):
            examples.append([code[2:], []])
            open_command = not complete(code[2:])
            collecting = not open_command
        elif collecting:
            examples[-1][1].append(code)

n = 0
for command, expected in examples:
    if command.strip() in setup:
        continue
    n += 1
    with open(f"{work}/command.{n}", "w") as f:
        f.write(command + "\n")
    if expected:
        with open(f"{work}/expected.{n}", "w") as f:
            f.write("\n".join(expected) + "\n")
print(n)
PYTHON
)
if [ "$count" -eq 0 ]; then
  echo "check-readme.sh: no example command in $readme" >&2
  exit 2
fi

# The examples as one script: each command runs in the shell itself, so
# that what it exports or assigns holds for the next.
{
  cat <<SCRIPT
cd '$top'
leftover() {
  if [ -n "\${KIVOZEB_ENV:-}" ] && [ -d "\$KIVOZEB_ENV" ]; then
    bash scripts/package-env.sh stop "\$KIVOZEB_ENV" >/dev/null 2>&1 || true
  fi
}
trap leftover EXIT
failed() {
  echo "README example failed (\$2):" >&2
  sed 's/^/    /' '$work'/command.\$1 >&2
  echo "  standard output:" >&2
  sed 's/^/    /' '$work'/out.\$1 >&2
  echo "  standard error:" >&2
  sed 's/^/    /' '$work'/err.\$1 >&2
  exit 1
}
SCRIPT
  for ((i = 1; i <= count; i++)); do
    echo "{"
    cat "$work/command.$i"
    echo "} >'$work/out.$i' 2>'$work/err.$i' </dev/null"
    echo "status=\$?"
    echo "[ \$status -eq 0 ] || failed $i \"exit status \$status\""
    if [ -f "$work/expected.$i" ]; then
      echo "diff -u '$work/expected.$i' '$work/out.$i' >&2 || failed $i 'not the output the README shows'"
    fi
  done
} >"$work/examples.sh"

env -i PATH="$PATH" HOME="${HOME:-/root}" bash "$work/examples.sh"
echo "README examples: all $count ran as shown"
