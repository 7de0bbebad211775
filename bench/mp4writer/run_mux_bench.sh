#!/bin/sh
# Runs the muxer benchmark in a device box with a tmpfs card on /mnt/extsd.
#   bench/mp4writer/run_mux_bench.sh BUILD_DIR [minutes [rounds]]
# BUILD_DIR is the Release build, build-rel (see bench/mp4writer/mp4mux_bench.cpp).
set -e
build=$(cd "$1" && pwd)
exec "$build/sim/box/box" -- /bin/sh -c \
  "mount -t tmpfs card /mnt/extsd && $build/bench/mp4writer/mp4mux_bench /mnt/extsd/bench.mp4 ${2:-10} ${3:-5}"
