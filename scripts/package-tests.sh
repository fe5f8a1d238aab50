#!/usr/bin/env bash
# Tests the packages as a user receives them, built beforehand with the preset's "package"
# target.
#
#   scripts/package-tests.sh deb [NATIVE_BUILD_DIR]
#       The Debian package: lintian (an error fails the run), its files, its manual page
#       through man --warnings, then the package unpacked with dpkg-deb -x and its
#       usr/bin/portico serving files in the end-to-end suite.
#   scripts/package-tests.sh zip [WINDOWS_BUILD_DIR [NATIVE_BUILD_DIR]]
#       The Windows zip: its files and the CR LF line ends of its texts, then the Windows test
#       stage (scripts/wine-tests.sh) with the portico.exe unpacked from it.
#
# Defaults: build/release and build/windows.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-}"
case "${kind}" in
deb) build="${2:-${root}/build/release}" ;;
zip) build="${2:-${root}/build/windows}" ;;
*)
    echo "usage: $0 deb [NATIVE_BUILD_DIR] | zip [WINDOWS_BUILD_DIR [NATIVE_BUILD_DIR]]" >&2
    exit 2
    ;;
esac
build="$(cd "${build}" && pwd)"

fail() {
    echo "package-tests: $*" >&2
    exit 1
}

# The version the build was configured with names the package, so a package of an earlier
# version left in the build folder is never the one tested.
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "${build}/CMakeCache.txt")"
[[ -n "${version}" ]] || fail "no project version in ${build}/CMakeCache.txt"

work="$(mktemp -d "${TMPDIR:-/tmp}/portico-package-tests.XXXXXX")"
trap 'rm -rf "${work}"' EXIT

test_deb() {
    local package="${build}/portico_${version}_amd64.deb"
    [[ -f "${package}" ]] || fail "${package} is missing; build the release preset's package target"

    echo "package-tests: lintian ${package##*/}"
    # Warnings are shown and judged by people; an error fails the run.
    lintian --fail-on error --allow-root --display-info "${package}" || fail "lintian reports errors"

    dpkg-deb -x "${package}" "${work}/unpacked"
    local file
    for file in usr/bin/portico usr/share/man/man1/portico.1.gz \
        usr/share/doc/portico/copyright usr/share/doc/portico/changelog.gz; do
        [[ -f "${work}/unpacked/${file}" ]] || fail "${file} is missing from the package"
    done

    # man prints groff's complaints on standard error and still formats the page.
    local complaints
    complaints="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
        "${work}/unpacked/usr/share/man/man1/portico.1.gz" 2>&1 >/dev/null)"
    [[ -z "${complaints}" ]] || fail "the manual page has faults:"$'\n'"${complaints}"

    local suite="${build}/tests/e2e/e2e_tests"
    [[ -x "${suite}" ]] || fail "${suite} is missing; build the release preset first"
    # The suite splits PORTICO_E2E_COMMAND at blanks.
    [[ "${work}" != *[[:space:]]* ]] || fail "the temporary folder must not contain blanks"
    echo "package-tests: end-to-end suite against the packaged usr/bin/portico"
    PORTICO_E2E_COMMAND="${work}/unpacked/usr/bin/portico" "${suite}" \
        --gtest_filter='StaticFilesTest.*:LaunchSequenceTest.*'
}

test_zip() {
    local native_build="${3:-${root}/build/release}"
    local name="portico-${version}-win64"
    local package="${build}/${name}.zip"
    [[ -f "${package}" ]] || fail "${package} is missing; build the windows preset's package target"

    local listed expected
    listed="$(unzip -Z1 "${package}" | grep -v '/$' | sort)"
    expected="$(printf '%s\n' "${name}/LICENSE.txt" "${name}/README.txt" "${name}/portico.exe")"
    [[ "${listed}" == "${expected}" ]] ||
        fail "${package##*/} holds"$'\n'"${listed}"$'\n'"instead of"$'\n'"${expected}"

    local text
    for text in README.txt LICENSE.txt; do
        # Every line, the last one included, ends in CR LF.
        if unzip -p "${package}" "${name}/${text}" | grep -q -v $'\r$'; then
            fail "${text} has a line without CR LF"
        fi
        [[ "$(unzip -p "${package}" "${name}/${text}" | tail -c 2 | od -An -tx1 | tr -d ' ')" == 0d0a ]] ||
            fail "${text} does not end with CR LF"
    done

    unzip -q "${package}" -d "${work}"
    echo "package-tests: Windows test stage with the portico.exe from ${package##*/}"
    PORTICO_EXE="${work}/${name}/portico.exe" bash "${root}/scripts/wine-tests.sh" \
        "${build}" "${native_build}"
}

"test_${kind}" "$@"
