#!/usr/bin/env bash
# Every fuzz target of the project (tests/*/fuzz/run_*_fuzz.sh: what student machines and the
# network send the console), each built with AddressSanitizer and UndefinedBehaviorSanitizer
# and run for a long while, one after another.
#   bench/fuzz_all.sh [SECONDS_EACH=600] [WORK_DIR] [NAME_PATTERN]
# WORK_DIR keeps each target's binary and corpus between runs (WORK_DIR/<target>); a temporary
# folder when not given. NAME_PATTERN picks targets by script name ("shot", "signin" ...).
# Ends with a non-zero status when any target found something (its output says what; the
# input that shows it lies in WORK_DIR/<target>).
set -uo pipefail
SECONDS_EACH="${1:-600}"
WORK="${2:-}"
PATTERN="${3:-}"
TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -z "$WORK" ]; then
  WORK="$(mktemp -d)"
  trap 'rm -rf "$WORK"' EXIT
fi
failed=()
for script in "$TOP"/tests/*/fuzz/run_*_fuzz.sh; do
  name="$(basename "$script" .sh)"
  name="${name#run_}"
  case "$name" in *"$PATTERN"*) ;; *) continue ;; esac
  echo "== $name: ${SECONDS_EACH} s"
  mkdir -p "$WORK/$name"
  # A finding is written to the working folder (crash-*, timeout-* ...): the target's own.
  if ! (cd "$WORK/$name" && bash "$script" "$SECONDS_EACH" "$WORK/$name"); then failed+=("$name"); fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "findings or failures: ${failed[*]}"
  exit 1
fi
echo "every target ran clean"
