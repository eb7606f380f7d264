#!/usr/bin/env bash
# The overlay on a real desktop (X display, openbox, xcompmgr): it shows a dictation turn and a streamed
# answer over a transparent background, and clicks pass through everywhere but its clickable parts.
# Screenshots go to <build>/artifacts/overlay/. Runs inside the private test desktop; started without a
# display it starts one itself.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here"
if [ -z "${DISPLAY:-}" ]; then
  exec bash tools/test-desktop.sh run --wm --compositor -- bash "$here/tests/desktop/overlay.sh" "$@"
fi
build="${TALVENOR_BUILD_DIR:-build}"
export TALVENOR_BINARY="${TALVENOR_BINARY:-$here/$build/talvenor}"
artifacts="$here/$build/artifacts/overlay"
rm -rf "$artifacts"
mkdir -p "$artifacts"
clicks="$artifacts/below-clicks.txt"
: > "$clicks"

/usr/bin/python3 tests/desktop/overlay/below_window.py "$clicks" > "$artifacts/below.log" 2>&1 &
below=$!
trap 'kill "$below" 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q ready "$artifacts/below.log" 2>/dev/null && break; sleep 0.1; done
sleep 0.5
node tests/desktop/overlay/drive.mjs "$artifacts" "$clicks"
