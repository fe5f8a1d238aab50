#!/usr/bin/env bash
# Builds the optimised program and serves the demo site from examples/demo until stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

cmake --preset release >/dev/null
cmake --build --preset release --target portico

echo "Serving ${root}/examples/demo on http://127.0.0.1:5500/ -- press Ctrl+C to stop."
cd examples/demo
exec "${root}/build/release/portico"
