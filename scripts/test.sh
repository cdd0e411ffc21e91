#!/usr/bin/env bash
# Builds and tests every preset: native, native under sanitizers, the
# Windows cross build under Wine, and the Vamp plugin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --all
for preset in default asan windows vamp; do
  echo "=== $preset ===" >&2
  cmake --workflow --preset "$preset"
done
