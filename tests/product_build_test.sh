#!/usr/bin/env bash
# product_build_test.sh SOURCE_DIR WORK_DIR [cmake configure arguments...]
#
# Configures the product without tests while the test-only peers are out of
# sight, builds the demo and runs it for two seconds.
set -euo pipefail
src=$1 work=$2
shift 2
rm -rf "$work"
mkdir -p "$work/pkgconfig"

# pkg-config files of the judges and benchmark peers (scripts/setup-deps).
hidden=$(mktemp)
trap 'rm -f "$hidden"' EXIT
while read -r package; do
  dpkg -L "$package" 2>/dev/null | grep '\.pc$' || true
done < <("$src/scripts/setup-deps" --list judges) | sort -u > "$hidden"
if [[ ! -s $hidden ]]; then
  echo "product_build: no pkg-config file of a test-only package found" >&2
  exit 1
fi

# Every other pkg-config file of the system, in one folder.
IFS=: read -r -a search <<< "$(pkg-config --variable pc_path pkg-config)"
for dir in "${search[@]}"; do
  [[ -d $dir ]] || continue
  for pc in "$dir"/*.pc; do
    [[ -e $pc ]] || continue
    [[ -e $work/pkgconfig/${pc##*/} ]] && continue
    grep -qxF "$pc" "$hidden" && continue
    ln -s "$pc" "$work/pkgconfig/"
  done
done
echo "product_build: hid $(wc -l < "$hidden") pkg-config files of test-only packages"

export PKG_CONFIG_LIBDIR=$work/pkgconfig PKG_CONFIG_PATH=
# The objects are those of the build that runs this test: let ccache see that.
export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
# Benchmarks asked for, but BUILD_TESTING=OFF must leave them out too.
cmake -S "$src" -B "$work" "$@" -DBUILD_TESTING=OFF -DQV_BUILD_BENCH=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON > "$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work" -j 2 --target qvrtc_loopback > "$work/build.log" ||
  { tail -50 "$work/build.log"; exit 1; }
"$work/tools/qvrtc_loopback" --duration 2 > "$work/demo.log" ||
  { cat "$work/demo.log"; exit 1; }
tail -3 "$work/demo.log"
rm -rf "$work"
echo "product_build: 1 passed, 0 failed"
