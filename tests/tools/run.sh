#!/usr/bin/env bash
# The command lines of tavo-devsim and tavo-demo: messages for bad, missing
# and unknown options, --version, a device that cannot start, the password
# from a file or the environment, plain status lines into a pipe, and the
# demo's exit codes for a lost link, a refused and an unanswered login.
#
#   run.sh TAVO_DEVSIM TAVO_DEMO
set -uo pipefail
devsim=$1
demo=$2
unset TAVO_PASSWORD

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill "${p}" 2>/dev/null || true
        wait "${p}" 2>/dev/null || true
    done
    rm -rf "${work}"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect NAME RC PATTERN COMMAND...: the command exits with RC and its
# standard error (or output, for RC 0) matches the extended regex PATTERN.
expect() {
    local name=$1 want=$2 pattern=$3
    shift 3
    local rc=0
    "$@" >"${work}/out" 2>"${work}/err" || rc=$?
    if [ "${rc}" -ne "${want}" ]; then
        fail "${name}: exit ${rc}, expected ${want}"
        cat "${work}/out" "${work}/err" >&2
        return
    fi
    if ! grep -Eq -- "${pattern}" "${work}/out" "${work}/err"; then
        fail "${name}: no line matches ${pattern}"
        cat "${work}/out" "${work}/err" >&2
    fi
}

# Starts a simulator with the given options; sets sim_port.
start_devsim() {
    local out="${work}/devsim.$#.$RANDOM"
    "${devsim}" --listen 127.0.0.1:0 "$@" >"${out}" 2>&1 &
    pids+=($!)
    sim_port=""
    for _ in $(seq 1 200); do
        grep -q '^ready' "${out}" && break
        sleep 0.05
    done
    sim_port=$(sed -n 's/^device .* listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "${out}" | head -1)
    [ -n "${sim_port}" ] || {
        cat "${out}" >&2
        fail "the simulator did not start"
    }
}

# ---- tavo-devsim
expect "devsim --version" 0 '^tavo-devsim [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$' "${devsim}" --version
expect "devsim bad value" 2 "bad value for --fps: 'fast' \(allowed: a whole number" \
    "${devsim}" --fps fast
expect "devsim missing value" 2 "missing value for --gop \(a whole number" "${devsim}" --gop
expect "devsim unknown option" 2 "unknown option --colour" "${devsim}" --colour
expect "devsim bad uid" 2 "bad value for --uid: 'a b'" "${devsim}" --uid "a b"
expect "devsim bad address" 2 "bad value for --listen: '1.2.3:4'" "${devsim}" --listen 1.2.3:4
expect "devsim unreadable password file" 2 "cannot read --password-file ${work}/none: No such file" \
    "${devsim}" --password-file "${work}/none"
start_devsim
expect "devsim port in use" 1 "cannot start device .* on 127\.0\.0\.1:${sim_port}: Address already in use" \
    "${devsim}" --listen "127.0.0.1:${sim_port}"

# ---- tavo-demo
expect "demo --version" 0 '^tavo-demo [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$' "${demo}" --version
expect "demo bad value" 2 "bad value for --port: '70000' \(allowed: a whole number from 1 to 65535\)" \
    "${demo}" --ip 127.0.0.1 --port 70000
expect "demo missing value" 2 "missing value for --seconds" "${demo}" --seconds
expect "demo unknown option" 2 "unknown option --colour" "${demo}" --colour
expect "demo missing option" 2 "missing --user" "${demo}" --ip 127.0.0.1 --port 1
expect "demo missing password" 2 "missing password" "${demo}" --ip 127.0.0.1 --port 1 --user admin

# The password reaches both tools without their command lines: a file for
# the simulator, the environment for the demo.
printf 'not-on-the-command-line\n' >"${work}/password"
chmod 600 "${work}/password"
start_devsim --password-file "${work}/password" --fps 25
TAVO_PASSWORD=not-on-the-command-line expect "demo streams" 0 "video frames" \
    "${demo}" --ip 127.0.0.1 --port "${sim_port}" --user admin --seconds 2
# Into a file the status goes out as plain lines, none rewritten in place.
status=$(grep -c 'fps' "${work}/out")
[ "${status}" -ge 1 ] || fail "demo streams: no status line"
if grep 'fps' "${work}/out" | grep -q $'\r'; then
    fail "demo streams: status lines carry carriage returns"
fi
expect "demo wrong password" 4 "login as admin refused" \
    "${demo}" --ip 127.0.0.1 --port "${sim_port}" --user admin --password wrong --seconds 1
expect "demo password file" 0 "video frames" \
    "${demo}" --ip 127.0.0.1 --port "${sim_port}" --user admin --password-file "${work}/password" \
    --seconds 1

start_devsim --drop-after 10
expect "demo link lost" 3 "link lost" \
    "${demo}" --ip 127.0.0.1 --port "${sim_port}" --user admin --password admin123 --seconds 30

start_devsim --withhold 10
expect "demo login unanswered" 5 "no answer from the device within 10 s" \
    "${demo}" --ip 127.0.0.1 --port "${sim_port}" --user admin --password admin123 --seconds 1

if [ "${failures}" -ne 0 ]; then
    echo "${failures} check(s) failed" >&2
    exit 1
fi
echo "all command-line checks passed"
