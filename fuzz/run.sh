#!/usr/bin/env bash
# Runs every libFuzzer target the fuzz build produced: first each committed
# seed once (a past finding fails at once, by name), then a bounded search
# from a fresh corpus with a fixed seed, so two runs of the same tree walk the
# same inputs and a faster machine only goes further along the same path.
# FUZZ_SEED picks another path when hunting. A target that finds something
# has its whole report shown, and the script fails once every target has run.
set -euo pipefail
build_dir=$(realpath "$1")
seconds=$2
seed=${FUZZ_SEED:-1}
root=$(dirname "$(realpath "$0")")/..
logs="$build_dir/fuzz-logs"
artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$logs" "$artifacts"
failed=()
for target in "$build_dir"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$build_dir/fuzz-corpus/$name"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/seeds/$name" ] && seeds=("$root/fuzz/seeds/$name")
  log="$logs/$name.log"
  if [ "${#seeds[@]}" -gt 0 ]; then
    mapfile -t inputs < <(find "${seeds[0]}" -type f | sort)
    echo "== $name: replaying ${#inputs[@]} seeds"
    if ! "$target" -timeout=10 -rss_limit_mb=2048 "${inputs[@]}" >"$log" 2>&1; then
      echo "!! $name fails on a committed seed; its whole report:"
      cat "$log"
      failed+=("$name")
      continue
    fi
  fi
  echo "== $name for ${seconds}s (seed $seed)"
  if "$target" -max_total_time="$seconds" -seed="$seed" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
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
