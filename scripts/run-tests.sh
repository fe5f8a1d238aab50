#!/usr/bin/env bash
# Builds Portico in every preset and runs every test: formatting, the optimised build and the
# sanitizer build (their suites through both Linux transports), clang-tidy over the sources,
# the Debian package, every fuzz target for 20 s, and the Windows build, zip and installer
# under Wine (its unit tests, then the end-to-end suite of the optimised build against the
# portico.exe unpacked from the zip; then the .msi installed, upgraded, its folder verbs run
# and removed). Exits non-zero at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== formatting"
git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' \
    'fuzz/*.cpp' 'fuzz/*.hpp' \
    | xargs -r clang-format-16 --dry-run -Werror

# On Linux the engine serves through io_uring where the system allows it and through Asio
# where it does not. CI runs where io_uring is allowed, and checks both: every suite as it is,
# served through io_uring (the end-to-end suite checks that the program chose it), and the
# end-to-end, engine and web suites once more under tests/tools/without_io_uring, which
# refuses io_uring as container runtimes do, served through Asio.
export PORTICO_E2E_TRANSPORT=io_uring
for preset in release debug-sanitizers; do
    echo "== ${preset}"
    cmake --preset "${preset}"
    cmake --build --preset "${preset}"
    ctest --preset "${preset}" -j "$(nproc)"
done

# About two minutes on two cores; the bound keeps a stuck run from holding CI up.
echo "== clang-tidy"
scripts/run-clang-tidy.sh build/release 900

# The packages are tested as a user receives them: the Debian package unpacked, and the
# Windows stage below runs the portico.exe unpacked from the zip.
echo "== debian package"
cmake --build --preset release --target package
bash scripts/package-tests.sh deb build/release

echo "== fuzz"
cmake --preset fuzz
cmake --build --preset fuzz
scripts/run-fuzzers.sh --seconds 20

echo "== windows"
cmake --preset windows
cmake --build --preset windows
cmake --build --preset windows --target package
bash scripts/package-tests.sh zip build/windows build/release
bash scripts/package-tests.sh msi build/windows
