#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (build-fuzz/ unless FUZZ_BUILD names another) with their seed
# corpora and dictionaries; a crash, hang, leak or sanitizer report fails the run.
#   ./scripts/fuzz.sh                 every target for 20 s each
#   ./scripts/fuzz.sh -t 600 NAME...  the named targets for 600 s each
#   ./scripts/fuzz.sh --seeds         every target once over its seed corpus, no fuzzing (what CI runs)
# New inputs go to <build>/fuzz-corpus/<name>, never into the seeds in the repository.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=20
seeds_only=0
if [[ ${1:-} == -t ]]; then
  seconds=$2
  shift 2
elif [[ ${1:-} == --seeds ]]; then
  seeds_only=1
  shift
fi
list=$build/fuzz-targets.txt
[[ -f $list ]] || { echo "no $list: configure with -DHELIX_FUZZ=ON first" >&2; exit 2; }

failed=0
ran=0
while IFS=$'\t' read -r name corpus dict; do
  [[ -n $name ]] || continue
  if (($# > 0)) && ! printf '%s\n' "$@" | grep -qx -- "$name"; then continue; fi
  work=$build/fuzz-corpus/$name
  mkdir -p "$work"
  if ((seeds_only)); then
    # -runs=0: each seed is run once and nothing new is generated.
    args=(-runs=0 -timeout=300 -artifact_prefix="$work/")
    echo "== fuzz $name (seed corpus only)"
  else
    args=(-max_total_time="$seconds" -timeout=300 -print_final_stats=1 -artifact_prefix="$work/")
    [[ -n $dict ]] && args+=(-dict="$dict")
    echo "== fuzz $name ($seconds s)"
  fi
  if ! "$build/bin/$name" "${args[@]}" "$work" "$corpus" </dev/null; then
    echo "== fuzz $name FAILED (reproducer in $work/)" >&2
    failed=1
  fi
  ran=$((ran + 1))
done <"$list"
((ran > 0)) || { echo "no fuzz target matched" >&2; exit 2; }
exit $failed
