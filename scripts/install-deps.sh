#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Portico needs.
# Run as root (or through sudo) on a Debian 12 machine.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang-format-16 clang-tidy # the native build and its checks
    libasio-dev                                       # the networking library
    libgtest-dev googletest                           # tests (googletest: sources for mingw)
    unicode-data                                      # regenerating the printable-character table
    curl python3 procps                               # end-to-end tests and measurements
    chromium                                          # the headless browser test of the demo
    clang-14 libclang-rt-14-dev                       # the fuzz targets (libFuzzer, sanitizers)
    g++-mingw-w64-x86-64-posix                        # the Windows cross build
    wine wine64                                       # running the Windows tests
)

export DEBIAN_FRONTEND=noninteractive
apt-get update
# With their recommended packages: Wine and Chromium are tested here as Debian installs them
# by default, and some of what they recommend (fonts, Wine's helper libraries) they use.
apt-get install -y "${packages[@]}"
