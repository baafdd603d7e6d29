#!/usr/bin/env bash
# Installs what is missing, builds a release build in build/release, starts
# the device simulator on loopback and runs tavo-demo against it for about
# five seconds. Exits with the demo's code.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
if [ ${#need[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo_cmd apt-get update
    $sudo_cmd apt-get install -y --no-install-recommends "${need[@]}"
fi

dir=${TAVO_DEMO_BUILD_DIR:-build/release}
echo "==== build (${dir})"
cmake -S . -B "${dir}" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "${dir}" --target tavo-devsim tavo-demo

user=admin
out=$(mktemp)
# The password goes to both programs in a file only this user can read, so
# that it does not show in the process list.
password_file=$(mktemp)
chmod 600 "${password_file}"
printf 'demo-%s-%s\n' "$$" "$RANDOM" >"${password_file}"
sim_pid=""
cleanup() {
    if [ -n "${sim_pid}" ] && kill -0 "${sim_pid}" 2>/dev/null; then
        kill -TERM "${sim_pid}" 2>/dev/null || true
        wait "${sim_pid}" 2>/dev/null || true
    fi
    rm -f "${out}" "${password_file}"
}
trap cleanup EXIT

echo "==== start the device simulator"
"${dir}/tools/devsim/tavo-devsim" --listen 127.0.0.1:0 --user "${user}" --password-file "${password_file}" \
    --fps 25 --gop 25 --frame-size 20000 --audio-fps 25 >"${out}" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/^device .* listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "${out}" | head -n 1)
    [ -n "${port}" ] && break
    kill -0 "${sim_pid}" 2>/dev/null || break
    sleep 0.1
done
if [ -z "${port}" ]; then
    echo "the simulator did not start:" >&2
    cat "${out}" >&2
    exit 1
fi
cat "${out}"

echo "==== run tavo-demo against 127.0.0.1:${port} for 5 s"
rc=0
"${dir}/examples/tavo-demo" --ip 127.0.0.1 --port "${port}" --user "${user}" --password-file "${password_file}" \
    --channel 0 --stream 0 --seconds 5 || rc=$?

echo "==== stop the simulator"
kill -TERM "${sim_pid}"
wait "${sim_pid}" || true
sim_pid=""
echo "==== tavo-demo exited with ${rc}"
exit "${rc}"
