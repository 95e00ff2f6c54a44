#!/usr/bin/env bash
# Sets up what is missing, builds, and starts the host application with the
# ScanStudio extension. Without a display it runs under Xvfb.
#   --screenshot FILE   save a picture of the host window to FILE and quit
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}

args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --screenshot) [ $# -ge 2 ] || { echo "run: --screenshot needs a file name" >&2; exit 2; }
                  args+=(--screenshot "$(realpath -m "$2")"); shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

"$top/scripts/build.sh"
app="$build/bin/varnel"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$app" "${args[@]}"
fi
exec "$app" "${args[@]}"
