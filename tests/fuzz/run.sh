#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time (seconds, default
# 60) from the seed corpus. Exits non-zero on any finding. The seeds of
# sound_format are the rows of the sound header tables, written by
#   ROTATION_SOUND_SEEDS=tests/fuzz/corpus/sound_format build/tests/unit_tests --gtest_filter='SoundFormat*:Mpeg*'
#   tests/fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in field_reader previous_choice sound_format; do
  mkdir -p "$work/$target"
  echo "== fuzz_$target for $seconds s"
  # Absolute paths: the targets work in a folder of their own, made in
  # TMPDIR, here the work folder, so that it goes with it.
  (cd "$work" && TMPDIR="$work" LSAN_OPTIONS="suppressions=$OLDPWD/tests/fuzz/lsan.supp" \
      "$OLDPWD/build-fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" \
      -print_final_stats=1 "$work/$target" "$OLDPWD/tests/fuzz/corpus/$target" 2>&1 | tail -n 12)
done
