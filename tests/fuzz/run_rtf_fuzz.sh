#!/usr/bin/env bash
# Builds the rich-text reader with clang's libFuzzer and AddressSanitizer (the project itself builds with
# g++), seeds a corpus from our writer and the hand-written files here, and fuzzes for a bounded time.
# Usage: run_rtf_fuzz.sh <source folder> <build folder> [seconds]
set -euo pipefail
src=$1
out=$2
seconds=${3:-20}
cxx=${FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  cxx=$(command -v clang++ || command -v clang++-14 || true)
fi
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found (scripts/deps installs clang)" >&2
  exit 1
fi
mkdir -p "$out"
read -r -a icu <<<"$(pkg-config --cflags --libs icu-uc)"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/main" "$src/main/imports/RtfReader.cpp" "$src/tests/fuzz/rtf_fuzz.cpp" "${icu[@]}" -o "$out/rtf_fuzz"
"$cxx" -std=c++20 -O1 -I"$src/main" "$src/main/imports/RtfWriter.cpp" "$src/tests/fuzz/rtf_seeds.cpp" \
  -o "$out/rtf_seeds"
corpus=$(mktemp -d "${TMPDIR:-/tmp}/rtf-corpus.XXXXXX")
trap 'rm -rf "$corpus"' EXIT
"$out/rtf_seeds" "$corpus"
cp "$src"/tests/fuzz/seeds/* "$corpus"/
# A finding is kept in the build folder, where it can be replayed: <build folder>/rtf_fuzz <file>.
"$out/rtf_fuzz" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$out/" -print_final_stats=1 "$corpus"
