#!/usr/bin/env bash
# Runs every libFuzzer target for a fixed number of executions, starting from
# the kept corpus (tests/fuzz/corpus/<target>), and merges what found new
# coverage back into that corpus. Prints "<target>: N execs, N crashes".
# Not part of CI (too long); CI replays the kept corpus of every target.
#
#   bench/fuzz/run_fuzzers.sh [-n RUNS] [-s SECONDS] [-t TARGET] [--no-merge] [--no-build]
#     -n RUNS      executions per target (default 10000000)
#     -s SECONDS   stop a target after this long even if RUNS is not reached
#     -t TARGET    only this target (repeatable)
#     --no-merge   leave the kept corpus as it is
#     --no-build   use the fuzzers already in build/fuzz
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$PWD
runs=10000000
seconds=0
merge=1
build=1
targets=()
while (($#)); do
  case "$1" in
    -n) runs=$2; shift 2 ;;
    -s) seconds=$2; shift 2 ;;
    -t) targets+=("$2"); shift 2 ;;
    --no-merge) merge=0; shift ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n 2,13p "$0"; exit 0 ;;
    *) echo "run_fuzzers: unknown argument $1" >&2; exit 2 ;;
  esac
done
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^halvix_fuzz_target(\([a-z0-9-]*\).*/\1/p' tests/fuzz/CMakeLists.txt)
fi

if ((build)); then
  cmake --preset fuzz >/dev/null
  cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
total_crashes=0
for t in "${targets[@]}"; do
  bin="$root/build/fuzz/tests/fuzz/$t"
  [ -x "$bin" ] || { echo "$t: not built"; total_crashes=$((total_crashes + 1)); continue; }
  kept="$root/tests/fuzz/corpus/$t"
  mkdir -p "$kept" "$work/$t/corpus" "$work/$t/artifacts"
  cp -r "$kept/." "$work/$t/corpus/" 2>/dev/null || true
  args=(-runs="$runs" -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" -rss_limit_mb=2048)
  ((seconds > 0)) && args+=(-max_total_time="$seconds")
  log="$work/$t/log"
  "$bin" "${args[@]}" "$work/$t/corpus" >"$log" 2>&1 || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  crashes=$(find "$work/$t/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  echo "$t: ${execs:-0} execs, $crashes crashes"
  if ((crashes)); then
    mkdir -p "$root/build/fuzz/artifacts/$t"
    cp "$work/$t/artifacts/"* "$root/build/fuzz/artifacts/$t/"
    echo "  inputs kept in build/fuzz/artifacts/$t; log tail:"
    tail -n 20 "$log" | sed 's/^/  /'
    total_crashes=$((total_crashes + crashes))
  fi
  if ((merge)); then
    "$bin" -merge=1 "$kept" "$work/$t/corpus" >/dev/null 2>&1 || true
  fi
done
exit $((total_crashes > 0))
