#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Portico needs.
# Run it on a Debian 12 machine as root, or as a user who may use sudo: it then runs itself
# again through sudo.
set -euo pipefail

if [[ ${EUID} -ne 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "install-deps: installing packages needs root, and sudo is not installed;" \
            "run this script as root" >&2
        exit 1
    fi
    echo "install-deps: not running as root; running again through sudo" >&2
    exec sudo -- bash "${BASH_SOURCE[0]}" "$@"
fi

packages=(
    cmake ninja-build g++                             # the native build
    clang-format-16 clang-tidy-14                     # its checks (scripts/run-clang-tidy.sh)
    libasio-dev                                       # the networking library
    liburing-dev                                      # the io_uring transport (Linux)
    libgtest-dev googletest                           # tests (googletest: sources for mingw)
    unicode-data                                      # regenerating the printable-character table
    curl python3 procps                               # end-to-end tests and measurements
    chromium                                          # the headless browser test of the demo
    clang-14 libclang-rt-14-dev                       # the fuzz targets (libFuzzer, sanitizers)
    g++-mingw-w64-x86-64-posix                        # the Windows cross build
    wine wine64                                       # running the Windows tests
    dpkg-dev file                                     # the Debian package (dpkg-shlibdeps)
    lintian groff man-db unzip                        # checking the Debian package and the zip
    wixl msitools                                     # the Windows installer and reading it back
)

export DEBIAN_FRONTEND=noninteractive
apt-get update
# With their recommended packages: Wine and Chromium are tested here as Debian installs them
# by default, and some of what they recommend (fonts, Wine's helper libraries) they use.
apt-get install -y "${packages[@]}"
