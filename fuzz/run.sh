#!/bin/sh
# Runs every fuzz target of a fuzz build for the given number of seconds,
# starting from the seed corpus fuzz/corpus/<target without "fuzz_">.
# Exits non-zero when a target crashes (its input is kept as
# <build-dir>/fuzz/artifacts/<target>-crash-*).
#   usage: fuzz/run.sh <build-dir> <seconds>
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 <build-dir> <seconds>" >&2
  exit 2
fi
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)

cmake --build "$build" --target fuzz_targets

status=0
found=0
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] && [ -f "$exe" ] || continue
  found=1
  name=$(basename "$exe")
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  work="$build/fuzz/corpus-work/$name"
  artifacts="$build/fuzz/artifacts"
  mkdir -p "$work" "$artifacts"
  echo "== $name for ${seconds}s"
  # New inputs go to the work corpus; the committed seeds are only read.
  if ! "$exe" -max_total_time="$seconds" -max_len=20000 -timeout=30 -rss_limit_mb=4096 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      "$work" "$seeds"; then
    echo "!! $name failed" >&2
    status=1
  fi
done
if [ "$found" -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz" >&2
  exit 2
fi
exit $status
