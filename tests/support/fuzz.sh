# Shared by the fuzz target scripts (tests/*/fuzz/run_*_fuzz.sh): each one sources this file
# with its own arguments, writes its seeds into "$FUZZ_WORK/seeds" and calls fuzz_run.
#   run_X_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given); seed files
# already in WORK_DIR/seeds are used as well. The target is built with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer (any finding ends the run with an error).
set -euo pipefail
FUZZ_SECONDS="${1:-5}"
FUZZ_HERE="$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)"
FUZZ_TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
FUZZ_WORK="${2:-}"
if [ -z "$FUZZ_WORK" ]; then
  FUZZ_WORK="$(mktemp -d)"
  trap 'rm -rf "$FUZZ_WORK"' EXIT
fi
mkdir -p "$FUZZ_WORK/corpus" "$FUZZ_WORK/seeds"

# fuzz_run NAME "SOURCES (under src/, or absolute)" "LINK FLAGS"
fuzz_run() {
  local name="$1" sources=() src
  for src in $2; do
    case "$src" in /*) sources+=("$src") ;; *) sources+=("$FUZZ_TOP/src/$src") ;; esac
  done
  local cxx
  cxx="$(command -v clang++ || true)"
  if [ -z "$cxx" ]; then
    echo "clang++ is missing (scripts/packages.txt lists clang)" >&2
    return 3
  fi
  # One object per source, compiled side by side, then linked.
  local flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
               -I"$FUZZ_TOP/src")
  local objdir="$FUZZ_WORK/obj-$name" objects=() pids=() i=0
  mkdir -p "$objdir"
  for src in "${sources[@]}"; do
    objects+=("$objdir/$i.o")
    "$cxx" "${flags[@]}" -c "$src" -o "$objdir/$i.o" &
    pids+=($!)
    i=$((i + 1))
  done
  local pid
  for pid in "${pids[@]}"; do wait "$pid" || return 2; done
  # shellcheck disable=SC2086
  "$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" -o "$FUZZ_WORK/$name" -pthread $3 || return 2
  # Standard output is closed: the code under test prints diagnostics of its own.
  "$FUZZ_WORK/$name" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -close_fd_mask=1 "$FUZZ_WORK/corpus" "$FUZZ_WORK/seeds" 2>&1 | tail -n 20
  return "${PIPESTATUS[0]}"
}
