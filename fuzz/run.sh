#!/usr/bin/env bash
# Runs every fuzz target of a build made with -DDULVAN_FUZZ=ON for a bounded time, a few at
# once, each on a copy of its corpus from the tree; the inputs it adds are left in the copy.
# A broken promise, a crash or a sanitizer's report fails the run, with the input that found
# it saved and named.
#   fuzz/run.sh BUILD SECONDS [TARGET ...]
set -euo pipefail
build=$1 seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for program in "$build"/fuzz/*_fuzz; do
        name=$(basename "$program")
        targets+=("${name%_fuzz}")
    done
fi
work=$build/fuzz-run
rm -rf "$work" && mkdir -p "$work"
# The targets make their scratch files in the temporary folder: in memory where there is one,
# so that the flushes of the purge cost nothing.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
at_once=$(nproc 2>/dev/null || echo 2)
failed=0
running=0
for target in "${targets[@]}"; do
    mkdir -p "$work/$target/corpus"
    cp "$here/corpus/$target"/* "$work/$target/corpus/"
    (
        cd "$work/$target"
        if "../../fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
            -artifact_prefix="$PWD/finding-" corpus > log.txt 2>&1; then
            echo "fuzz: $target: $(grep -E 'DONE' log.txt | tail -n 1)"
        else
            echo "fuzz: $target FOUND A FAULT; the input is saved as:" $work/$target/finding-*
            grep -E -A3 'broken promise|ERROR|SUMMARY' log.txt | head -n 40
            exit 1
        fi
    ) &
    running=$((running + 1))
    if [ "$running" -ge "$at_once" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit $failed
