#!/usr/bin/env bash
# Runs every libFuzzer target the fuzz build produced, each for a bounded time
# with its own corpus folder. A target that finds something has its whole
# report shown, and the script fails once every target has run.
set -euo pipefail
build_dir=$(realpath "$1")
seconds=$2
root=$(dirname "$(realpath "$0")")/..
logs="$build_dir/fuzz-logs"
artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$logs" "$artifacts"
failed=()
for target in "$build_dir"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$root/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/seeds/$name" ] && seeds=("$root/fuzz/seeds/$name")
  log="$logs/$name.log"
  echo "== $name for ${seconds}s"
  if "$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 12 "$log"
  else
    echo "!! $name found a problem; its whole report:"
    cat "$log"
    failed+=("$name")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
