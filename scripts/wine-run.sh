#!/usr/bin/env bash
# Runs a Windows program under Wine in a throw-away prefix of Portico's own, never the user's
# ~/.wine. The cross build's test emulator: ctest runs every .exe through it.
#
#   wine-run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
#
# A WINEPREFIX already in the environment wins over PREFIX, so one prefix can serve a whole
# test run (scripts/wine-tests.sh prepares one, marks it prepared and uses it as it is). A
# prefix not marked prepared is created on first use, under a lock so that parallel tests wait
# for one creation instead of racing, and its http and https associations are removed: nothing
# run in it may open the host's browser, and a browser launch there fails visibly.
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: $0 PREFIX PROGRAM [ARGUMENTS...]" >&2
    exit 2
fi
default_prefix=$1
shift

export WINEPREFIX="${WINEPREFIX:-${default_prefix}}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64

source "$(dirname "${BASH_SOURCE[0]}")/wine-commands.sh"

prepare_prefix() {
    mkdir -p "$(dirname "${WINEPREFIX}")"
    exec 9>"${WINEPREFIX}.lock"
    flock 9
    if [[ ! -f "${WINEPREFIX}/.portico-prepared" ]]; then
        "${wine_command[@]}" wineboot -i >/dev/null 2>&1 || true
        for protocol in http https; do
            "${wine_command[@]}" reg delete "HKEY_CLASSES_ROOT\\${protocol}" /f >/dev/null 2>&1 || true
        done
        touch "${WINEPREFIX}/.portico-prepared"
    fi
    flock -u 9
    exec 9>&-
}

prepare_prefix
exec "${wine_command[@]}" "$@"
