#!/usr/bin/env bash
# Sets up what is missing, builds with warnings as errors and runs every test.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/build.sh" -DSCANSTUDIO_WERROR=ON
cd "$build"
exec ctest --output-on-failure --parallel "$(nproc)" "$@"
