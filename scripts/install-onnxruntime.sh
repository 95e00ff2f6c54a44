#!/usr/bin/env bash
# Assembles an ONNX Runtime 1.21.0 tree under /opt/onnxruntime-1.21.0 from two
# registry packages: the library from the official PyPI wheel, the headers from
# Debian 13's libonnxruntime-dev (fetched under a private apt configuration;
# the system's own apt sources are left alone). Both are checked by SHA-256.
set -euo pipefail

version=1.21.0
root=${ONNXRUNTIME_ROOT:-/opt/onnxruntime-$version}
wheel_sha256=8a5d09815a9e209fa0cb20c2985b34ab4daeba7aea94d0f96b8751eb10403201
deb_sha256=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08

die() { echo "install-onnxruntime: $*" >&2; exit 1; }

if [ -f "$root/lib/libonnxruntime.so.$version" ] && [ -f "$root/include/onnxruntime_cxx_api.h" ]; then
  exit 0
fi
echo "install-onnxruntime: assembling ONNX Runtime $version in $root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Library: the manylinux wheel carries libonnxruntime.so.1.21.0 (SONAME libonnxruntime.so.1).
/usr/bin/python3 -m pip download -q --no-deps --only-binary=:all: \
  --platform manylinux_2_27_x86_64 --python-version 3.11 \
  -d "$work/wheel" "onnxruntime==$version" >/dev/null 2>&1 \
  || die "download of onnxruntime==$version from PyPI failed"
wheel=$(ls "$work"/wheel/onnxruntime-$version-*.whl 2>/dev/null | head -n 1)
[ -n "$wheel" ] || die "onnxruntime==$version wheel missing after download"
echo "$wheel_sha256  $wheel" | sha256sum -c --quiet - >/dev/null 2>&1 \
  || die "SHA-256 mismatch for $(basename "$wheel")"
/usr/bin/python3 - "$wheel" "$work/lib" <<'PY' || die "libonnxruntime.so.1.21.0 not found in the wheel"
import sys, zipfile, os
wheel, out = sys.argv[1:3]
os.makedirs(out, exist_ok=True)
with zipfile.ZipFile(wheel) as z:
    data = z.read("onnxruntime/capi/libonnxruntime.so.1.21.0")
with open(os.path.join(out, "libonnxruntime.so.1.21.0"), "wb") as f:
    f.write(data)
PY

# Headers: Debian 13's libonnxruntime-dev, downloaded with an apt configuration of its own.
apt_dir="$work/apt"
mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/etc/preferences.d" "$apt_dir/etc/sources.list.d"
cat > "$apt_dir/etc/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
SRC
apt_opts=(
  -o Dir::Etc::SourceList="$apt_dir/etc/sources.list"
  -o Dir::Etc::SourceParts="$apt_dir/etc/sources.list.d"
  -o Dir::Etc::Preferences="$apt_dir/etc/preferences"
  -o Dir::Etc::PreferencesParts="$apt_dir/etc/preferences.d"
  -o Dir::State="$apt_dir/state"
  -o Dir::State::Status=/dev/null
  -o Dir::Cache="$apt_dir/cache"
  -o APT::Architecture=amd64
  -o Debug::NoLocking=1
)
apt-get "${apt_opts[@]}" update -qq >/dev/null 2>&1 || die "apt index of Debian 13 (trixie) unavailable"
(cd "$work" && apt-get "${apt_opts[@]}" download -qq "libonnxruntime-dev=$version*" >/dev/null 2>&1) \
  || die "download of Debian 13 package libonnxruntime-dev $version failed"
deb=$(ls "$work"/libonnxruntime-dev_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || die "libonnxruntime-dev package missing after download"
echo "$deb_sha256  $deb" | sha256sum -c --quiet - >/dev/null 2>&1 \
  || die "SHA-256 mismatch for $(basename "$deb")"
dpkg-deb -x "$deb" "$work/deb"
[ -f "$work/deb/usr/include/onnxruntime/onnxruntime_cxx_api.h" ] \
  || die "onnxruntime headers not found in $(basename "$deb")"

rm -rf "$root.tmp"
mkdir -p "$root.tmp/include" "$root.tmp/lib"
cp -r "$work/deb/usr/include/onnxruntime/." "$root.tmp/include/"
install -m 0644 "$work/lib/libonnxruntime.so.$version" "$root.tmp/lib/"
ln -s "libonnxruntime.so.$version" "$root.tmp/lib/libonnxruntime.so.1"
ln -s libonnxruntime.so.1 "$root.tmp/lib/libonnxruntime.so"
rm -rf "$root"
mv "$root.tmp" "$root"
