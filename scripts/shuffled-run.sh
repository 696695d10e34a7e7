#!/usr/bin/env bash
# Runs every test program of a built test tree with its tests in a shuffled order, to show that no
# test relies on what another test of its program left behind (process state, environment
# variables, files, hooks). Each program runs whole and on its own (its tests one after another,
# as `--gtest_shuffle` orders them), JOBS programs at a time.
#
#   scripts/shuffled-run.sh [BUILD_DIR] [SEED]      (defaults: build/test, 1)
#   JOBS=3 PROGRAMS="core_agent_tests driver_tests" scripts/shuffled-run.sh build/test 15
#
# The same seed gives the same order again: rerun one program alone with
#   <BUILD_DIR>/tests/<program> --gtest_shuffle --gtest_random_seed=<SEED>
# Each program's output is kept as <program>.log in OUT (default <BUILD_DIR>/shuffled-<SEED>).
# Prints each program's result and time, the failed tests, and a closing "N passed, N failed" line
# (programs); exits non-zero when any program failed. The crash-point sweep runs its quick sample only.
set -euo pipefail

build=${1:-build/test}
seed=${2:-1}
jobs=${JOBS:-3}
tests="$build/tests"
[[ "$seed" =~ ^[0-9]+$ && "$seed" -gt 0 ]] || { echo "shuffled-run: SEED must be a positive" \
    "number (0 would pick one from the clock)" >&2; exit 2; }
[[ -d "$tests" ]] || { echo "shuffled-run: no test tree at $tests (make build-test)" >&2; exit 2; }

# The test programs: those whose cases CTest discovers (a "<program>[1]_include.cmake" beside each),
# the largest first, so that the long ones do not start last.
programs=()
if [[ -n "${PROGRAMS:-}" ]]; then
    read -r -a programs <<<"$PROGRAMS"
else
    while read -r _ name; do
        programs+=("$name")
    done < <(for include in "$tests"/*"[1]_include.cmake"; do
        [[ -e "$include" ]] || continue
        name=$(basename "$include")
        name=${name%\[1\]_include.cmake}
        echo "$(stat -c %s "$tests/$name" 2>/dev/null || echo 0) $name"
    done | sort -rn)
fi
[[ ${#programs[@]} -gt 0 ]] || { echo "shuffled-run: no test program in $tests" >&2; exit 2; }

out=${OUT:-$build/shuffled-$seed}
rm -rf "$out"
mkdir -p "$out"
unset QUILLORA_CRASH_SWEEP QUILLORA_STOP_SWEEP QUILLORA_DIFFERENTIAL

# Runs one program and writes "<program> <exit code> <seconds>" to its .result file. A program
# started in the background by a shell without job control would ignore SIGINT and SIGQUIT (and
# the programs it starts with it): it gets the default actions back, as under CTest.
run_one() {
    local program=$1 started code=0
    started=$(date +%s)
    (cd "$tests" && env --default-signal=INT,QUIT "./$program" --gtest_shuffle \
        --gtest_random_seed="$seed" --gtest_color=no) >"$out/$program.log" 2>&1 </dev/null ||
        code=$?
    echo "$program $code $(($(date +%s) - started))" >"$out/$program.result"
}

running=0
for program in "${programs[@]}"; do
    if [[ ! -x "$tests/$program" ]]; then
        echo "$program 127 0" >"$out/$program.result"
        echo "missing program $tests/$program" >"$out/$program.log"
        continue
    fi
    run_one "$program" &
    running=$((running + 1))
    if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

passed=0
failed=0
echo "shuffled run, seed $seed, $jobs programs at a time:"
for program in "${programs[@]}"; do
    read -r _ code seconds <"$out/$program.result"
    if [[ "$code" == 0 ]]; then
        passed=$((passed + 1))
        printf '  ok      %-28s %5ss\n' "$program" "$seconds"
    else
        failed=$((failed + 1))
        printf '  FAILED  %-28s %5ss  exit %s  (%s)\n' "$program" "$seconds" "$code" \
            "$out/$program.log"
        # The failed tests by name; a program that died names the test it was running.
        grep -oE '^\[  FAILED  \] [^ ,]+\.[^ ,]+' "$out/$program.log" | sort -u | sed 's/^/      /' \
            || grep -E '^\[ RUN      \]' "$out/$program.log" | tail -1 | sed 's/^/      died in: /'
    fi
done
echo "$passed passed, $failed failed"
[[ "$failed" == 0 ]]
