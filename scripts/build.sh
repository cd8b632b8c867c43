#!/usr/bin/env bash
# Configures and builds everything into build/ (or $BUILD_DIR). With
# KESTRUM_SANITIZE=address or =thread the build is instrumented (use a build
# directory of its own for each).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  ${KESTRUM_SANITIZE:+-DKESTRUM_SANITIZE=$KESTRUM_SANITIZE} >/dev/null
cmake --build "$build" -j "$(nproc)"
