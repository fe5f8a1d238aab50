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
#   scripts/package-tests.sh msi [WINDOWS_BUILD_DIR]
#       The Windows installer, under Wine in a prefix of its own: msiexec /i puts the files
#       under Program Files\Portico, the folder in the system PATH and the two folder verbs in
#       the registry; each verb's command, run as Explorer runs it, and `portico` typed in a
#       console in that folder serve a folder with shell characters in its name on port 5500;
#       installing again, a rebuild of the same version and a newer version each leave one
#       Portico, an older one is refused; msiexec /x leaves no file, PATH entry, verb or
#       product behind.
#
# Defaults: build/release and build/windows.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-}"
case "${kind}" in
deb) build="${2:-${root}/build/release}" ;;
zip | msi) build="${2:-${root}/build/windows}" ;;
*)
    echo "usage: $0 deb [NATIVE_BUILD_DIR] | zip [WINDOWS_BUILD_DIR [NATIVE_BUILD_DIR]]" \
        "| msi [WINDOWS_BUILD_DIR]" >&2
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

test_msi() {
    local package="${build}/portico-${version}-win64.msi"
    local run_verb="${build}/tests/support/run_verb.exe"
    [[ -f "${package}" ]] || fail "${package} is missing; build the windows preset's package target"
    [[ -f "${run_verb}" ]] || fail "${run_verb} is missing; build the windows preset first"

    source "${root}/scripts/wine-commands.sh"
    export WINEPREFIX="${work}/prefix"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    export WINEARCH=win64
    trap '"${wineserver_command}" -k >/dev/null 2>&1 || true
          "${wineserver_command}" -w >/dev/null 2>&1 || true
          rm -rf "${work}"' EXIT
    trap 'exit 130' INT TERM

    # Portico asks the shell to open its page; Wine hands that to the host's xdg-open.
    mkdir -p "${work}/bin"
    printf '#!/bin/sh\nexit 0\n' >"${work}/bin/xdg-open"
    chmod +x "${work}/bin/xdg-open"
    export PATH="${work}/bin:${PATH}"

    local started=${SECONDS}
    # Wine's background services start now with nothing attached. Every Wine command below
    # writes to a file, never to a pipe: a service started by it would hold a pipe open.
    mkdir -p "${WINEPREFIX}"
    "${wineserver_command}" -p </dev/null >/dev/null 2>&1
    "${wine_command[@]}" wineboot -i </dev/null >/dev/null 2>&1

    # A newer version and a rebuild of this one, packed from the files of the built installer
    # by the same script with another version.
    local major minor patch
    IFS=. read -r major minor patch <<<"${version}"
    local newer="${major}.${minor}.$((patch + 1))"
    msiextract -C "${work}/extracted" "${package}" >/dev/null
    local other
    for other in "${version}:rebuilt" "${newer}:newer"; do
        cmake -DFILES="${work}/extracted/Portico" -DVERSION="${other%%:*}" \
            -DOUTPUT="${work}/${other##*:}.msi" -P "${root}/cmake/WindowsInstaller.cmake" ||
            fail "cannot build the installer of version ${other%%:*}"
    done

    local folder="${WINEPREFIX}/drive_c/Program Files/Portico"
    local folder_windows='C:\Program Files\Portico\'
    local environment='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
    local verbs=('Directory\shell\Portico' 'Directory\Background\shell\Portico')
    local verb_command="\"${folder_windows}portico-here.exe\" \"%V\""

    # The data of a registry value, the key's default when no name is given; fails when the
    # key or the value is missing.
    reg_value() {
        local which=(/ve)
        [[ $# -lt 2 ]] || which=(/v "$2")
        "${wine_command[@]}" reg query "$1" "${which[@]}" >"${work}/reg.txt" 2>&1 </dev/null ||
            return 1
        tr -d '\r' <"${work}/reg.txt" | sed -n 's/^    .*    REG_[A-Z_]*    //p'
    }
    path_entries() {
        reg_value "${environment}" PATH | tr ';' '\n' | sed '/^$/d'
    }
    # The version of each product named Portico that Windows Installer lists as installed.
    installed_versions() {
        "${wine_command[@]}" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s \
            >"${work}/products.txt" 2>&1 </dev/null || return 1
        tr -d '\r' <"${work}/products.txt" | awk -F '    ' '
            function flush() { if (name == "Portico") print version }
            /^HKEY_/ { flush(); name = ""; version = ""; next }
            $2 == "DisplayName" { name = $4 }
            $2 == "DisplayVersion" { version = $4 }
            END { flush() }'
    }
    msiexec() {
        "${wine_command[@]}" msiexec "$1" "Z:${2//\//\\}" /qn >"${work}/msiexec.log" 2>&1 </dev/null
    }

    local path_before
    path_before="$(path_entries)" || fail "the prefix has no system PATH"
    echo "package-tests: prefix ready in $((SECONDS - started)) s"

    check_installed() {
        local expected_version=$1 listed
        listed="$(cd "${folder}" && ls -A | LC_ALL=C sort)" || fail "${folder_windows} is missing"
        [[ "${listed}" == "$(printf '%s\n' LICENSE.txt README.txt portico-here.exe portico.exe)" ]] ||
            fail "${folder_windows} holds"$'\n'"${listed}"
        local file
        for file in portico.exe portico-here.exe package-texts/README.txt package-texts/LICENSE.txt; do
            cmp -s "${build}/${file}" "${folder}/${file##*/}" || fail "${file##*/} differs from the build's"
        done

        # One entry for the folder, appended; every other entry as it was.
        local entries
        entries="$(path_entries)" || fail "the system PATH is gone"
        [[ "$(grep -cxF "${folder_windows}" <<<"${entries}")" == 1 &&
            "$(grep -vxF "${folder_windows}" <<<"${entries}")" == "${path_before}" &&
            "$(tail -n 1 <<<"${entries}")" == "${folder_windows}" ]] ||
            fail "the system PATH reads"$'\n'"${entries}"$'\n'"instead of"$'\n'"${path_before}"$'\n'"${folder_windows}"

        # Each verb: its menu text and its command, and nothing else.
        local verb expected
        for verb in "${verbs[@]}"; do
            "${wine_command[@]}" reg query "HKCR\\${verb}" /s >"${work}/reg.txt" 2>&1 </dev/null ||
                fail "${verb} is missing from the registry"
            expected="$(printf 'HKEY_CLASSES_ROOT\\%s\n    (Default)    REG_SZ    %s\n' \
                "${verb}" "Serve with Portico" "${verb}\\command" "${verb_command}")"
            [[ "$(tr -d '\r' <"${work}/reg.txt" | sed '/^$/d')" == "${expected}" ]] ||
                fail "${verb} holds"$'\n'"$(cat "${work}/reg.txt")"$'\n'"instead of"$'\n'"${expected}"
        done

        local versions
        versions="$(installed_versions)" || fail "no list of installed products"
        [[ "${versions}" == "${expected_version}" ]] ||
            fail "installed Porticos: [${versions//$'\n'/, }] instead of one, version ${expected_version}"
    }

    # The verb runs as Explorer runs it (tests/support/RunVerb.cpp) for a folder whose name a
    # shell would read as a command separator, a variable (cmd.exe expands %WINDIR% even between
    # quotes, and then changes to another folder) and escapes.
    local site="${work}/site & %WINDIR% ^(x)! 100%"
    mkdir -p "${site}"
    printf '<!doctype html><title>%s</title>\n' "served from the verb's folder ${RANDOM}${RANDOM}" \
        >"${site}/page.html"
    # Runs a Windows program from the folder under Wine, then Portico must serve that folder:
    # GET /page.html answers 200 with the file's bytes. Everything in the prefix is stopped
    # afterwards.
    serves_site() {
        local label=$1 runner status
        shift
        (cd "${site}" && exec "${wine_command[@]}" "$@") >"${work}/run.log" 2>&1 </dev/null &
        runner=$!
        # Bounded: up to 30 tries a second apart while Portico starts.
        status="$(curl --silent --max-time 5 --retry 30 --retry-delay 1 --retry-connrefused \
            --output "${work}/answer" --write-out '%{http_code}' http://127.0.0.1:5500/page.html)" ||
            true
        "${wineserver_command}" -k >/dev/null 2>&1 || true
        wait "${runner}" || true
        if [[ "${status}" != 200 ]] || ! cmp -s "${work}/answer" "${site}/page.html"; then
            cat "${work}/run.log" >&2
            fail "${label}: GET /page.html answered ${status:-nothing}, not 200 with the folder's file"
        fi
        echo "package-tests: ${label} served its folder"
    }

    started=${SECONDS}
    msiexec /i "${package}" || fail "msiexec /i ${package##*/} failed"
    check_installed "${version}"
    echo "package-tests: installed ${package##*/} in $((SECONDS - started)) s"

    # Explorer's verbs start their program from another folder (RunVerb.cpp starts it from the
    # system folder), so only the command can bring Portico to this one.
    local verb
    for verb in "${verbs[@]}"; do
        serves_site "${verb}" "${run_verb}" "${verb}" "Z:${site//\//\\}"
    done
    # A new console finds portico through the PATH.
    serves_site "portico typed in a console" cmd.exe /d /c portico

    msiexec /i "${package}" || fail "installing ${package##*/} again failed"
    check_installed "${version}"
    msiexec /i "${work}/rebuilt.msi" || fail "installing a rebuild of ${version} failed"
    check_installed "${version}"
    msiexec /i "${work}/newer.msi" || fail "installing version ${newer} over ${version} failed"
    check_installed "${newer}"
    ! msiexec /i "${package}" || fail "version ${version} installed over the newer ${newer}"
    check_installed "${newer}"
    echo "package-tests: the same version twice, a rebuild and ${newer} each left one Portico"

    msiexec /x "${work}/newer.msi" || fail "msiexec /x failed"
    [[ ! -e "${folder}" ]] || fail "${folder_windows} is left: $(ls -A "${folder}")"
    [[ "$(path_entries)" == "${path_before}" ]] ||
        fail "the system PATH reads"$'\n'"$(path_entries)"$'\n'"instead of"$'\n'"${path_before}"
    for verb in "${verbs[@]}"; do
        ! reg_value "HKCR\\${verb}" >/dev/null || fail "${verb} is left in the registry"
    done
    [[ -z "$(installed_versions)" ]] || fail "Portico is still listed as installed"
    echo "package-tests: msiexec /x left no file, PATH entry, verb or product"
}

"test_${kind}" "$@"
