# A step that times a C++ bench against a plain Python loop over the same
# bytes. Source it, then:
#
#   against_python "$build_dir" "$python" typed_bench typed_bench.py
#
# The bench writes its fixtures into a scratch directory and its results
# beside them; the script (in bench/) reads both and prints the ratios.

AGAINST_WORK=""

against_python() {
  local bench="$1/bench/$3" python=$2 script
  script="$(dirname "${BASH_SOURCE[0]}")/$4"
  AGAINST_WORK=$(mktemp -d)
  trap 'rm -rf "$AGAINST_WORK"' EXIT
  "$bench" --write-fixtures "$AGAINST_WORK"
  # Other work on the machine only ever slows a run down, so both sides keep
  # their fastest run.
  "$bench" --benchmark_repetitions=7 \
    --benchmark_out="$AGAINST_WORK/out.json" --benchmark_out_format=json >/dev/null 2>&1
  "$python" "$script" "$AGAINST_WORK"
}
