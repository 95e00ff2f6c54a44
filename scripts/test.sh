#!/usr/bin/env bash
# Sets up what is missing, builds with warnings as errors and runs every test:
# first the workspace's layout tests in a build without VTK (the 3-D view is
# optional), then the whole suite of the normal build.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/build.sh" -DSCANSTUDIO_WERROR=ON

novtk=$build-novtk
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$novtk" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DSCANSTUDIO_WERROR=ON -DSCANSTUDIO_WITH_VTK=OFF -DSCANSTUDIO_BUILD_BENCH=OFF >/dev/null
cmake --build "$novtk" --parallel "$(nproc)" --target strata_editor_layout_tests
(cd "$novtk" && ctest --output-on-failure -R strata_editor_layout)

cd "$build"
exec ctest --output-on-failure --parallel "$(nproc)" "$@"
