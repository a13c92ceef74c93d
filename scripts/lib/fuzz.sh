# The fuzz targets of tests/fuzz: built with clang and libFuzzer into build-fuzz/ and
# run for a bounded time each. Used by scripts/fuzz (and through it by scripts/test).

FUZZ_BUILD="$ROOT/build-fuzz"
FUZZ_SEEDS="$ROOT/tests/fuzz/corpus"
FUZZ_TARGETS=(ami_message ws_frames pjsip json_repair config_files http_request static_path)
# clang 19 is the first Debian 12 clang whose C++23 mode offers libstdc++ 12's std::expected
# (libclang-rt-19-dev holds libFuzzer, llvm-19 the symbolizer that names a finding's frames).
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev llvm-19)
FUZZ_CXX=clang++-19

fuzz_install() {
  local PACKAGES=("${FUZZ_PACKAGES[@]}")
  install_missing
}

fuzz_build() {
  cmake -S "$ROOT/tests/fuzz" -B "$FUZZ_BUILD" -G Ninja -DCMAKE_CXX_COMPILER="$FUZZ_CXX" >/dev/null
  cmake --build "$FUZZ_BUILD" -j "$(nproc)" >"$FUZZ_BUILD/build.log" 2>&1 || {
    tail -50 "$FUZZ_BUILD/build.log"; return 1; }
}

# fuzz_one TARGET SECONDS: new inputs go to build-fuzz/corpus/TARGET (the committed seeds
# are only read), a finding to build-fuzz/findings/TARGET/<run stamp>-<kind>-<hash>; the
# log is build-fuzz/logs/TARGET.log.
fuzz_one() {
  local target="$1" seconds="$2"
  local corpus="$FUZZ_BUILD/corpus/$target" findings="$FUZZ_BUILD/findings/$target"
  local log="$FUZZ_BUILD/logs/$target.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  # The targets write their files per run in a scratch folder: on tmpfs when there is one,
  # since a disk-backed /tmp makes the file readers ten times slower.
  local scratch="${TMPDIR:-/tmp}"
  [ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
  # -timeout: one input running this long counts as a finding (a hang).
  # -close_fd_mask=1: the targets' own output is noise; libFuzzer reports on stderr.
  TMPDIR="$scratch" ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer "$FUZZ_BUILD/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$findings/$FUZZ_RUN_STAMP-" \
    "$corpus" "$FUZZ_SEEDS/$target" >"$log" 2>&1
}

# Prints how a target ended; fails when it found something.
fuzz_report() {
  local target="$1" status="$2"
  local log="$FUZZ_BUILD/logs/$target.log"
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$status" -eq 0 ]; then
    printf 'fuzz %-14s %12s runs, no finding\n' "$target" "${runs:-?}"
    return 0
  fi
  echo "fuzz $target: FINDING (exit status $status); log: $log"
  grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|==[0-9]+== ERROR: libFuzzer)' "$log" | head -5 || true
  grep -A12 -m1 -E '^ *#0 ' "$log" || tail -30 "$log"
  local input
  for input in "$FUZZ_BUILD/findings/$target/$FUZZ_RUN_STAMP"-*; do
    [ -f "$input" ] || continue
    echo "input kept: $input ($(stat -c %s "$input") bytes)"
    od -A x -t x1z -v "$input" | head -16
  done
  return 1
}

# fuzz_all SECONDS: runs every target for SECONDS, as many at once as there are cores.
fuzz_all() {
  local seconds="$1" target failed=0
  FUZZ_RUN_STAMP="$(date +%Y%m%d-%H%M%S)"
  local statuses="$FUZZ_BUILD/status"
  rm -rf "$statuses"
  mkdir -p "$statuses"
  for target in "${FUZZ_TARGETS[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    ( status=0; fuzz_one "$target" "$seconds" || status=$?; echo "$status" >"$statuses/$target" ) &
  done
  wait
  for target in "${FUZZ_TARGETS[@]}"; do
    fuzz_report "$target" "$(cat "$statuses/$target" 2>/dev/null || echo 1)" || failed=1
  done
  return "$failed"
}
