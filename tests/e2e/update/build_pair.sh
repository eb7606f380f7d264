#!/usr/bin/env bash
# Builds the program twice for the update test, as 1.0.0 and 1.0.1, both trusting a minisign key made here,
# in one build folder of its own beside the main one: only the version source, the front end and the link
# change between the two, and ccache serves every other object from the main build.
# Usage: build_pair.sh <build folder> <output folder>
# Leaves in <output folder>: talvenor-1.0.0, talvenor-1.0.1, talvenor-1.0.1.minisig (trusted comment
# "version:1.0.1"), key.pub, key.sec, and times.txt (seconds each step took).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
build="$1"
out="$2"
mkdir -p "$build" "$out"
build="$(cd "$build" && pwd)"
# The key stays with the build folder, so a later run rebuilds nothing it does not have to.
if [ ! -f "$build/update-key.pub" ] || [ ! -f "$build/update-key.sec" ]; then
  rm -f "$build/update-key.pub" "$build/update-key.sec"
  minisign -G -W -p "$build/update-key.pub" -s "$build/update-key.sec" >/dev/null
fi
cp "$build/update-key.pub" "$out/key.pub"
cp "$build/update-key.sec" "$out/key.sec"
# The build setting is the Base64 of the whole public key file.
pubkey="$(base64 -w0 < "$build/update-key.pub")"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
: > "$out/times.txt"
for v in 1.0.0 1.0.1; do
  t0=$(date +%s.%N)
  cmake -S "$here" -B "$build" -G Ninja "${launcher[@]}" -DTALVENOR_VERSION="$v" -DTALVENOR_UPDATE_PUBKEY="$pubkey" >/dev/null
  cmake --build "$build" --target talvenor -j "${TALVENOR_BUILD_JOBS:-$(nproc)}" >"$out/build-$v.log" 2>&1 ||
    { tail -n 40 "$out/build-$v.log" >&2; exit 1; }
  strip -o "$out/talvenor-$v" "$build/talvenor"
  echo "$v $(echo "$(date +%s.%N) - $t0" | bc)" >> "$out/times.txt"
done
minisign -S -s "$out/key.sec" -m "$out/talvenor-1.0.1" -x "$out/talvenor-1.0.1.minisig" -t "version:1.0.1" >/dev/null
