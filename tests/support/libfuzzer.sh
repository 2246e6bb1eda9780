# Shared by the fuzz scripts (tests/*/fuzz/run_*_fuzz.sh): sourced with the script's own
# arguments, SECONDS [WORK_DIR]. It sets SECONDS_TO_RUN, TOP (the source tree), WORK (WORK_DIR,
# or a temporary folder removed at the end) with its corpus/ and seeds/ folders, and CXX and
# FUZZ_FLAGS for building a target with clang's libFuzzer.
#   fuzz_build BINARY SOURCE... [-- LINK_ARGUMENT...]   compiles the sources side by side, then links
#   fuzz_run BINARY [OPTION...]                           runs it and ends the script with its status
set -euo pipefail
SECONDS_TO_RUN="${1:-5}"
TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="${2:-}"
if [ -z "$WORK" ]; then
  WORK="$(mktemp -d)"
  trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK/corpus" "$WORK/seeds"
CXX="$(command -v clang++ || true)"
if [ -z "$CXX" ]; then
  echo "clang++ is missing (scripts/test-packages.txt lists clang; ./test.sh installs it)" >&2
  exit 3
fi
FUZZ_FLAGS=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$TOP/src")

fuzz_build() {
  local binary="$1" f i=0
  shift
  local objects=() pids=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    objects+=("$WORK/part$i.o")
    "$CXX" "${FUZZ_FLAGS[@]}" -c "$1" -o "$WORK/part$i.o" &
    pids+=($!)
    i=$((i + 1))
    shift
  done
  [ $# -gt 0 ] && shift
  for f in "${pids[@]}"; do wait "$f"; done  # a failed compile ends the script
  "$CXX" "${FUZZ_FLAGS[@]}" "${objects[@]}" "$@" -o "$binary"
}

fuzz_run() {
  local binary="$1"
  shift
  "$binary" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -print_final_stats=1 "$@" "$WORK/corpus" "$WORK/seeds" 2>&1 |
    tail -n 20
  exit "${PIPESTATUS[0]}"
}
