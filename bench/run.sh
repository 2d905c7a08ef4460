#!/usr/bin/env bash
# Runs every benchmark step in bench/run.d in name order; each prints its ratios.
set -euo pipefail
build_dir=$(realpath "$1")
python=$(realpath -s "$2")
here=$(dirname "$(realpath "$0")")
for step in "$here"/run.d/*.sh; do
  [ -e "$step" ] || continue
  echo "== $(basename "$step" .sh)"
  bash "$step" "$build_dir" "$python"
done
