#!/usr/bin/env bash
# Sets up what is missing, builds with warnings as errors and runs every test:
# first the whole tree built without VTK (the 3-D view is optional, and the
# window, the extension, varnel and every suite must build and pass without
# it), then the whole suite of the normal build.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/build.sh" -DSCANSTUDIO_WERROR=ON

# Its own tree, configured once and rebuilt incrementally after that; ccache
# serves it the objects that do not depend on VTK from the normal build.
novtk=$build-novtk
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$novtk" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DSCANSTUDIO_WERROR=ON -DSCANSTUDIO_WITH_VTK=OFF >/dev/null
cmake --build "$novtk" --parallel "$(nproc)"
(cd "$novtk" && ctest --output-on-failure --parallel "$(nproc)")

cd "$build"
exec ctest --output-on-failure --parallel "$(nproc)" "$@"
