#!/usr/bin/env bash
# Runs every fuzz harness of a fuzz build for a bounded time, at most JOBS at
# once (default 2), each on a copy of its seed corpus, and prints one line per
# harness: runs, coverage (cov, ft) and crashes. Inputs that crash are kept in
# BUILD/fuzz-out/<harness>/ (FUZZ_OUT/<harness>/ when set) with the
# harness's log. Exits 1 when any harness crashed (or could not run).
#
# With FUZZ_MIN_CPU set, a harness runs again for SECONDS more on its grown
# corpus until it has used that many CPU seconds (a long run on a busy
# machine); runs add up over the rounds.
#
# usage: fuzz/run.sh BUILD SECONDS [harness...]
set -uo pipefail
build=${1:?build directory}
seconds=${2:?seconds per harness}
shift 2
jobs=${JOBS:-2}
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  harnesses=(codebook ivf_read commitlog desc_files config jpeg tiff multipart)
fi
out="${FUZZ_OUT:-$build/fuzz-out}"
mkdir -p "$out"

run_one() {
  local h=$1 dir="$out/$1"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/crashes" "$dir/tmp"
  cp "$build/corpus/$h/"* "$dir/corpus/" 2>/dev/null
  local rc cpu=0 round=0
  : >"$dir/log"
  while :; do
    # The harnesses' scratch files stay under the output directory.
    TMPDIR="$dir/tmp" ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$dir/crashes/" "$dir/corpus" >>"$dir/log" 2>&1
    rc=$?
    round=$((round + 1))
    # CPU seconds of the finished children (user + system), from `times`
    # run in this shell (a subshell would count only its own children).
    times >"$dir/times"
    cpu=$(tail -1 "$dir/times" | awk '{
      n = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] } printf "%d", n }')
    [ "$rc" = 0 ] || break
    [ -n "${FUZZ_MIN_CPU:-}" ] && [ "$cpu" -lt "$FUZZ_MIN_CPU" ] || break
  done
  echo "$rc" >"$dir/rc"
  echo "$cpu $round" >"$dir/cpu"
}
export -f run_one
export build seconds out

printf '%s\n' "${harnesses[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

failed=0
for h in "${harnesses[@]}"; do
  dir="$out/$h"
  rc=$(cat "$dir/rc" 2>/dev/null || echo 1)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' |
    awk '{ n += $1 } END { if (NR) print n }')
  read -r cpu rounds <"$dir/cpu" 2>/dev/null
  last=$(grep -E '^#[0-9]+' "$dir/log" | tail -1)
  cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*')
  ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*')
  crashes=$(find "$dir/crashes" -type f | wc -l)
  printf 'fuzz %-11s %s s x %s  cpu %-5s runs %-9s cov %-5s ft %-6s crashes %s\n' \
    "$h" "$seconds" "${rounds:-?}" "${cpu:-?}" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$crashes"
  if [ "$rc" != 0 ] || [ "$crashes" != 0 ]; then
    failed=1
    echo "---- fuzz_$h failed (exit $rc); end of its log ($dir/log):"
    grep -v -E '^#[0-9]+' "$dir/log" | tail -40
  fi
done
exit $failed
