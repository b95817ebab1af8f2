#!/bin/bash
# Runs every fuzz target for a while:
#   fuzz/run-all.sh <folder with the fuzz_* binaries> <seconds per target>
# Each target starts from a copy of fuzz/corpus/<name without fuzz_>/ plus the seeds
# that make_seeds (from the same folder) writes, so the source tree is never written.
# Fails when any target finds a crash, a leak, a time-out or runs out of memory.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 <dir-with-fuzz-binaries> <seconds-each>" >&2
    exit 2
fi
bindir=$(cd "$1" && pwd) || exit 2
seconds=$2
srcdir=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/vtc-fuzz.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"

if [ -x "$bindir/make_seeds" ]; then
    "$bindir/make_seeds" "$work/corpus" || { echo "make_seeds failed" >&2; exit 1; }
fi

shopt -s nullglob
targets=("$bindir"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz_* binaries in $bindir" >&2
    exit 1
fi

failed=()
for target in "${targets[@]}"; do
    [ -x "$target" ] && [ -f "$target" ] || continue
    name=$(basename "$target")
    corpus="$work/corpus/${name#fuzz_}"
    mkdir -p "$corpus"
    if [ -d "$srcdir/corpus/${name#fuzz_}" ]; then
        cp -R "$srcdir/corpus/${name#fuzz_}/." "$corpus/"
    fi
    artifacts="$work/artifacts/$name"
    mkdir -p "$artifacts"
    echo "=== $name: ${seconds}s from $(ls "$corpus" | wc -l) inputs"
    if ! "$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus"; then
        failed+=("$name")
        for finding in "$artifacts"/*; do
            echo "--- $name finding $(basename "$finding") (base64):"
            base64 "$finding"
        done
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz findings in: ${failed[*]}" >&2
    exit 1
fi
echo "all fuzz targets ran clean"
