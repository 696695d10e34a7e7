#!/usr/bin/env bash
# Runs the benchmark programs of a build folder (default build/bench) one after another; each
# prints its own figures beside those of the outside tools doing the same work. Every program
# removes its scratch files, also when it fails or is interrupted.
#
#   scripts/bench.sh [build folder] [benchmark options...]
#
# BENCH="history_bench latex_bench" runs only those programs; the options go to every program
# (for a quick pass: --benchmark_min_time=0.01). Exits 1 when a program failed.
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/bench}"
shift $(($# > 0 ? 1 : 0))

programs=()
if [ -n "${BENCH:-}" ]; then
  for name in $BENCH; do
    programs+=("$build/bench/$name")
  done
else
  for program in "$build"/bench/*_bench; do
    [ -x "$program" ] && programs+=("$program")
  done
fi
if [ ${#programs[@]} -eq 0 ]; then
  echo "No benchmarks in $build/bench; build them first (make bench does)." >&2
  exit 1
fi

failed=()
for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "== $name"
  if [ ! -x "$program" ]; then
    echo "No $program" >&2
    failed+=("$name")
    continue
  fi
  case "$name" in
    # The project environments are set up by the fake uv of the tests.
    environment_bench) PATH="$PWD/tests/fakes:$PATH" "$program" "$@" ;;
    *) "$program" "$@" ;;
  esac
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "$name failed (exit status $status)" >&2
    failed+=("$name")
  fi
  echo
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi
echo "All ${#programs[@]} benchmark programs ran to the end."
