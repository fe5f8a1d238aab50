#!/usr/bin/env bash
# Runs every fuzz target of the fuzz preset's build for a bounded time and fails on any finding
# (crash, sanitizer report, leak, broken property, hang or runaway memory).
#
#   scripts/run-fuzzers.sh                          # 20 s per target, as CI runs it
#   scripts/run-fuzzers.sh --seconds 1800 --runs 10000000 --corpus build/fuzz-corpus
#                                                   # a long campaign that keeps its corpus
#   scripts/run-fuzzers.sh --only request_reader_fuzz --seconds 60
#
# The targets, their dictionaries and seeding tests are the ones fuzz/CMakeLists.txt declares
# (it writes their list into the build folder). Each target starts from the corpus
# fuzz/make-corpus.py writes from the unit tests' cases, plus its kept regression inputs (fuzz/regressions/<target>/), which are also run on their own
# first. New inputs go to a work folder (or --corpus), never into the repository. A finding is
# left in the findings folder printed at the end; keep it in fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
runs=0
corpus=""
only=()
build=build/fuzz
while [[ $# -gt 0 ]]; do
    case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --corpus) corpus="$2"; shift 2 ;;
    --only) only+=("$2"); shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done

target_list="${build}/fuzz/targets.txt"
if [[ ! -f "${target_list}" ]]; then
    echo "${target_list} is missing: configure the fuzz preset first" >&2
    exit 1
fi
targets=()
declare -A dictionary=()
while read -r name dict _; do
    targets+=("${name}")
    if [[ "${dict}" != "-" ]]; then
        dictionary[${name}]="${dict}"
    fi
done <"${target_list}"
if [[ ${#only[@]} -gt 0 ]]; then
    for name in "${only[@]}"; do
        if [[ ! " ${targets[*]} " == *" ${name} "* ]]; then
            echo "no fuzz target named ${name}; there are: ${targets[*]}" >&2
            exit 2
        fi
    done
    targets=("${only[@]}")
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/portico-fuzz.XXXXXX")
findings="${work}/findings"
mkdir -p "${findings}"
if [[ -z "${corpus}" ]]; then
    corpus="${work}/corpus"
fi
python3 fuzz/make-corpus.py "${target_list}" "${corpus}" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=0
printf '%-22s %12s %8s %8s %8s %s\n' target executions cov ft corpus findings
for target in "${targets[@]}"; do
    binary="${build}/fuzz/${target}"
    if [[ ! -x "${binary}" ]]; then
        echo "${binary} is missing: build the fuzz preset first" >&2
        exit 1
    fi
    log="${work}/${target}.log"
    regressions="fuzz/regressions/${target}"
    status=0
    # Kept findings first, each on its own, so a fault that comes back is named at once.
    if [[ -d "${regressions}" ]] && [[ -n "$(ls -A "${regressions}")" ]]; then
        "${binary}" "${regressions}"/* >"${log}.regressions" 2>&1 || status=$?
        if [[ ${status} -ne 0 ]]; then
            echo "${target}: a kept regression input fails again:" >&2
            tail -40 "${log}.regressions" >&2
            failed=1
            continue
        fi
    fi
    # A run takes milliseconds; the timeout is long because the machines that run this pause
    # now and then for half a minute, and a pause must not pass for a hang.
    options=(-max_total_time="${seconds}" -timeout=120 -rss_limit_mb=2048 -print_final_stats=1
             -artifact_prefix="${findings}/${target}-")
    if [[ "${runs}" -gt 0 ]]; then
        options+=(-runs="${runs}")
    fi
    if [[ -n "${dictionary[${target}]:-}" ]]; then
        options+=(-dict="${dictionary[${target}]}")
    fi
    mkdir -p "${corpus}/${target}"
    folders=("${corpus}/${target}")
    if [[ -d "${regressions}" ]]; then
        folders+=("${regressions}")
    fi
    nice -n 10 "${binary}" "${options[@]}" "${folders[@]}" >"${log}" 2>&1 || status=$?
    last=$(grep -E '^#[0-9]+' "${log}" | tail -1 || true)
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "${log}" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"${last}")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"${last}")
    units=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"${last}")
    # Slow units are only notes (a busy machine makes them too); the rest are findings.
    found=$(find "${findings}" -name "${target}-*" ! -name "${target}-slow-unit-*" | wc -l)
    printf '%-22s %12s %8s %8s %8s %s\n' "${target}" "${executions:-?}" "${cov:-?}" "${ft:-?}" \
        "${units:-?}" "${found}"
    if [[ ${status} -ne 0 ]]; then
        echo "${target} failed (exit ${status}); its log ends:" >&2
        grep -v -E '^#[0-9]+|^\s*"|Uses:|dictionary' "${log}" | tail -40 >&2
        failed=1
    fi
done

if [[ ${failed} -ne 0 ]]; then
    echo "findings and logs are kept in ${work}" >&2
    exit 1
fi
rm -rf "${work}"
