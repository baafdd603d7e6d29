#!/usr/bin/env bash
# Installs a build into a temporary prefix, then builds two out-of-tree C
# consumers against that install, one through find_package(tavolib) and one
# through pkg-config, and runs both against the installed tavo-devsim, with
# no LD_LIBRARY_PATH: each starts the library, prints its version, connects,
# logs in and receives a frame.
#
#   run.sh BUILD_DIR C_COMPILER CMAKE_GENERATOR [EXTRA_C_FLAGS]
set -euo pipefail
build=$1
cc=$2
generator=$3
flags=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
unset LD_LIBRARY_PATH

work=$(mktemp -d)
devsim_pid=""
cleanup() {
    if [ -n "${devsim_pid}" ]; then
        kill "${devsim_pid}" 2>/dev/null || true
        wait "${devsim_pid}" 2>/dev/null || true
    fi
    rm -rf "${work}"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    if [ -s "${work}/devsim.out" ]; then
        echo "---- tavo-devsim's output:" >&2
        cat "${work}/devsim.out" >&2
    fi
    exit 1
}

prefix=${work}/prefix
cmake --install "${build}" --prefix "${prefix}" >"${work}/install.log" || {
    cat "${work}/install.log"
    fail "cmake --install"
}
for f in include/tavolib.h include/orvane.h include/orvane_device.h bin/tavo-devsim; do
    [ -e "${prefix}/${f}" ] || fail "${f} is not installed"
done
pc=$(find "${prefix}" -name tavolib.pc)
[ -n "${pc}" ] || fail "tavolib.pc is not installed"
libtavo=$(find "${prefix}" -name libtavo.so.1)
[ -n "${libtavo}" ] || fail "libtavo.so.1 is not installed"
ls "${prefix}"/share/doc/*/examples/tavo_demo.c >/dev/null || fail "the demo's source is not installed"
# Every installed binary finds its libraries without help.
for bin in "${libtavo}" "${prefix}/bin/tavo-devsim"; do
    if ldd "${bin}" | grep -q "not found"; then
        ldd "${bin}"
        fail "${bin} does not find its libraries"
    fi
done

# 1. find_package(tavolib)
cmake -S "${here}" -B "${work}/cmake-consumer" -G "${generator}" -DCMAKE_C_COMPILER="${cc}" \
    -DCMAKE_C_FLAGS="${flags}" -DCMAKE_PREFIX_PATH="${prefix}" >"${work}/cmake.log" 2>&1 || {
    cat "${work}/cmake.log"
    fail "configuring the find_package consumer"
}
cmake --build "${work}/cmake-consumer" >>"${work}/cmake.log" 2>&1 || {
    cat "${work}/cmake.log"
    fail "building the find_package consumer"
}

# 2. pkg-config, with the run path a user gives a program linked against a
# library outside the system directories.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "${pc}")
pc_flags=$(pkg-config --cflags --libs tavolib)
pc_libdir=$(pkg-config --variable=libdir tavolib)
case "$(cd "${pc_libdir}" && pwd)" in
"$(cd "${prefix}" && pwd)"/*) ;;
*) fail "pkg-config's libdir ${pc_libdir} is not inside ${prefix}" ;;
esac
# shellcheck disable=SC2086
"${cc}" -std=c99 -Wall -Wextra -Werror ${flags} -o "${work}/pc-consumer" "${here}/consumer.c" \
    ${pc_flags} -Wl,-rpath,"${pc_libdir}" -pthread || fail "building the pkg-config consumer"

# A device on a free loopback port; its address is printed before "ready".
"${prefix}/bin/tavo-devsim" --listen 127.0.0.1:0 >"${work}/devsim.out" 2>&1 &
devsim_pid=$!
for _ in $(seq 1 200); do
    grep -q '^ready' "${work}/devsim.out" && break
    kill -0 "${devsim_pid}" 2>/dev/null || break
    sleep 0.1
done
grep -q '^ready' "${work}/devsim.out" || {
    cat "${work}/devsim.out"
    fail "tavo-devsim did not start"
}
port=$(sed -n 's/^device .* listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "${work}/devsim.out" | head -1)
[ -n "${port}" ] || fail "no port in tavo-devsim's output"

for consumer in "${work}/cmake-consumer/consumer" "${work}/pc-consumer"; do
    "${consumer}" || fail "${consumer} without a device"
    "${consumer}" 127.0.0.1 "${port}" admin admin123 || fail "${consumer} against tavo-devsim"
done
echo "both consumers ran against the install in ${prefix}"
