#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR), installing
# missing dependencies first. Extra arguments go to the CMake configure step.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}

if [ "$(id -u)" -eq 0 ]; then
  "$top/scripts/install-deps.sh"
elif command -v sudo >/dev/null 2>&1; then
  sudo "$top/scripts/install-deps.sh"
else
  echo "build: not root and no sudo; assuming dependencies are installed" >&2
fi

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
