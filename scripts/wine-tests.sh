#!/usr/bin/env bash
# The Windows test stage: the cross-built unit tests under Wine, then the end-to-end suite,
# built natively, against portico.exe under Wine. Both use one Wine prefix made for this run
# and thrown away afterwards.
#
#   scripts/wine-tests.sh [WINDOWS_BUILD_DIR [NATIVE_BUILD_DIR [GTEST_ARGUMENTS...]]]
#
# Defaults: build/windows and build/release. The GoogleTest arguments go to the end-to-end
# suite. PORTICO_EXE, when set, is the portico.exe the suite runs (the one unpacked from the
# zip, say) instead of the one in the Windows build folder. Wine's browser launcher hands http
# addresses to the host's xdg-open, so every program of this run finds a fake xdg-open first in
# PATH (the suite puts its own recording one in front of that). Programs are stopped by PID;
# at the end `wineserver -k` ends this prefix's processes and no other.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
windows_build="$(cd "${1:-${root}/build/windows}" && pwd)"
native_build="$(cd "${2:-${root}/build/release}" && pwd)"
shift $(($# < 2 ? $# : 2))

program="${PORTICO_EXE:-${windows_build}/portico.exe}"
suite="${native_build}/tests/e2e/e2e_tests"
for file in "${program}" "${suite}"; do
    if [[ ! -f "${file}" ]]; then
        echo "wine-tests: ${file} is missing; build it first" >&2
        exit 2
    fi
done
# The suite splits PORTICO_E2E_COMMAND at blanks.
if [[ "${program}" == *[[:space:]]* ]]; then
    echo "wine-tests: the path of portico.exe must not contain blanks: ${program}" >&2
    exit 2
fi

source "$(dirname "${BASH_SOURCE[0]}")/wine-commands.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/portico-wine-tests.XXXXXX")"
export WINEPREFIX="${work}/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

cleanup() {
    "${wineserver_command}" -k >/dev/null 2>&1 || true
    "${wineserver_command}" -w >/dev/null 2>&1 || true
    rm -rf "${work}"
}
trap cleanup EXIT
trap 'exit 130' INT TERM # through the EXIT trap, so the persistent server never outlives us

mkdir -p "${work}/bin"
printf '#!/bin/sh\nexit 0\n' >"${work}/bin/xdg-open"
chmod +x "${work}/bin/xdg-open"
export PATH="${work}/bin:${PATH}"

started=${SECONDS}
# A persistent server, and Wine's own background services started now with nothing attached:
# services started later by a test's program would inherit that program's output pipes and
# hold them open, and both ctest and the suite wait for those pipes to close.
mkdir -p "${WINEPREFIX}"
"${wineserver_command}" -p </dev/null >/dev/null 2>&1
"${wine_command[@]}" wineboot -i </dev/null >/dev/null 2>&1
touch "${WINEPREFIX}/.portico-prepared" # scripts/wine-run.sh takes it as it is
echo "wine-tests: prefix ready in $((SECONDS - started)) s"

started=${SECONDS}
status=0
ctest --test-dir "${windows_build}" --output-on-failure --no-tests=error -j "$(nproc)" ||
    status=$?
echo "wine-tests: unit tests finished in $((SECONDS - started)) s with status ${status}"

started=${SECONDS}
PORTICO_E2E_COMMAND="${wine_command[*]} ${program}" "${suite}" "$@" || status=$?
echo "wine-tests: end-to-end suite finished in $((SECONDS - started)) s, status now ${status}"
exit "${status}"
