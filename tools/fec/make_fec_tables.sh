#!/usr/bin/env bash
# Regenerates libqvrtc/src/fec_private_tables.cc, the FEC engine's fixed packet
# masks, with fec_mask_design (a deterministic local search; about 25 minutes
# on four cores).
#   tools/fec/make_fec_tables.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
gen=$build/tools/fec_mask_design
[[ -x $gen ]] || { echo "build fec_mask_design first (cmake --build $build --target fec_mask_design)"; exit 1; }
"$gen" > "$root/libqvrtc/src/fec_private_tables.cc.new"
mv "$root/libqvrtc/src/fec_private_tables.cc.new" "$root/libqvrtc/src/fec_private_tables.cc"
