#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file of src/ that the given
# native build compiles (and the headers of src/ they include). Any finding fails the run, and
# so does a run that takes longer than its bound.
#
#   scripts/run-clang-tidy.sh [NATIVE_BUILD_DIR [SECONDS]]     # defaults: build/release, 900
#
# The build's compile_commands.json comes from g++; clang-tidy reads the same commands with
# clang, which needs two more arguments: no complaint about g++'s own warning options, and the
# coroutine switch that Asio 1.22 does not find by itself for clang (see CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/release}"
bound="${2:-900}"
if [[ ! -f "${build}/compile_commands.json" ]]; then
    echo "run-clang-tidy: ${build}/compile_commands.json is missing; configure that build first" >&2
    exit 2
fi

started=${SECONDS}
status=0
timeout "${bound}" run-clang-tidy-14 -p "${build}" -j "$(nproc)" -quiet \
    -extra-arg=-Wno-unknown-warning-option -extra-arg=-DASIO_HAS_CO_AWAIT=1 \
    "$(pwd)/src/" >"${build}/clang-tidy.log" 2>&1 || status=$?
if [[ ${status} -eq 124 ]]; then
    echo "run-clang-tidy: not finished within ${bound} s" >&2
elif [[ ${status} -ne 0 ]]; then
    # Only the findings: each with its source line and marker, without the per-file chatter.
    sed 's/\x1b\[[0-9;]*m//g' "${build}/clang-tidy.log" |
        grep -v -E '^(clang-tidy-14|Running clang-tidy|[0-9]+ warnings? generated|Suppressed)' >&2 ||
        true
fi
echo "run-clang-tidy: finished in $((SECONDS - started)) s with status ${status}"
exit "${status}"
