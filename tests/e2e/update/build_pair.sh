#!/usr/bin/env bash
# Builds the program twice for the update test, as 1.0.0 and 1.0.1, both trusting an update key made here,
# with the release steps of scripts/release (key, build, sign) and in one build folder of its own: it links
# the core and platform libraries of the main build folder (built before) and compiles only the version
# source, the front end, the asset table and the program; between the two versions only these change.
# Usage: build_pair.sh <main build folder> <build folder> <output folder>
# Leaves in <output folder>: talvenor-1.0.0, talvenor-1.0.1, talvenor-1.0.1.minisig (trusted comment
# "version:1.0.1"), key.pub, key.sec, and times.txt (how long each build took).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
release="$here/scripts/release"
main="$(cd "$1" && pwd)"
build="$2"
out="$3"
mkdir -p "$build" "$out"
build="$(cd "$build" && pwd)"
[ -f "$main/libtalvenor_core.a" ] && [ -f "$main/libtalvenor_linux.a" ] || { echo "no built libraries in $main" >&2; exit 1; }
# The key stays with the build folder, so a later run rebuilds nothing it does not have to.
if [ ! -f "$build/update-key.pub" ] || [ ! -f "$build/update-key.sec" ]; then
  rm -f "$build/update-key.pub" "$build/update-key.sec"
  "$release" key "$build" --no-password 2>/dev/null
fi
cp "$build/update-key.pub" "$out/key.pub"
cp "$build/update-key.sec" "$out/key.sec"
: > "$out/times.txt"
for v in 1.0.0 1.0.1; do
  t0=$(date +%s%N)
  "$release" build "$v" "$build/update-key.pub" "$build" "$out/talvenor-$v" -DTALVENOR_REUSE_BUILD="$main" \
    >"$out/build-$v.log" 2>&1 || { tail -n 40 "$out/build-$v.log" >&2; exit 1; }
  echo "$v $(( ($(date +%s%N) - t0) / 1000000 )) ms" >> "$out/times.txt"
done
"$release" sign 1.0.1 "$out/key.sec" "$out/talvenor-1.0.1" 2>/dev/null
