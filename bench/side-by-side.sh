#!/usr/bin/env bash
# Two builds under the same load at the same time, to compare their CPU per request on a
# machine whose speed drifts from minute to minute: figures taken one after the other differ
# by 10 % or more, figures taken side by side by a percent or two.
#
#   bench/side-by-side.sh OLD_BINARY NEW_BINARY [PATH] [SECONDS] [ROUNDS]
#   HEADER="Connection: close" bench/side-by-side.sh ...   # a new connection per request
#
# Each binary runs in a network namespace of its own (so both listen on 127.0.0.1:5500),
# started in FOLDER (default: the shared harness's fixture) and pinned to CPU 0, with its wrk
# (1 thread, 64 connections) pinned to CPU 1. Prints, for each round, each binary's requests
# and its CPU time per request in microseconds (user + system, from /proc). Needs root for
# unshare, and wrk and curl.
set -euo pipefail

if [[ "${1:-}" == "--one" ]]; then
    # One side: runs inside its namespace.
    binary=$2 path=$3 seconds=$4 out=$5
    ip link set lo up
    cd "${FOLDER:-/tmp/portico-bench/fixture}"
    taskset -c 0 "$binary" >/dev/null 2>&1 &
    server=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null http://127.0.0.1:5500/ && break
        sleep 0.1
    done
    headers=()
    [[ -n "${HEADER:-}" ]] && headers=(-H "$HEADER")
    taskset -c 1 wrk -t1 -c64 -d2s "${headers[@]}" "http://127.0.0.1:5500$path" >/dev/null
    cpu() { awk '{print $14 + $15}' "/proc/$server/stat"; }
    before=$(cpu)
    requests=$(taskset -c 1 wrk -t1 -c64 "-d${seconds}s" "${headers[@]}" \
        "http://127.0.0.1:5500$path" | awk '/requests in/ {print $1}')
    after=$(cpu)
    ticks=$(getconf CLK_TCK)
    awk -v b="$(basename "$binary")" -v r="$requests" -v t="$((after - before))" -v hz="$ticks" \
        'BEGIN {printf "%s %d requests %.2f us/request", b, r, t * 1e6 / hz / r}' >"$out"
    kill "$server"
    wait "$server" 2>/dev/null || true
    exit 0
fi

old=$(realpath "$1") new=$(realpath "$2")
path=${3:-/index.html} seconds=${4:-5} rounds=${5:-3}
self=$(realpath "$0")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for _ in $(seq "$rounds"); do
    unshare -n "$self" --one "$old" "$path" "$seconds" "$scratch/old" &
    unshare -n "$self" --one "$new" "$path" "$seconds" "$scratch/new" &
    wait
    echo "$(cat "$scratch/old")    $(cat "$scratch/new")"
done
