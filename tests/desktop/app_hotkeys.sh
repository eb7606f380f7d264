#!/usr/bin/env bash
# End-to-end check of the hotkeys in the real program, inside the private test desktop:
#   tools/test-desktop.sh run --wm -- tests/desktop/app_hotkeys.sh [path/to/talvenor]
# (default: $TALVENOR_BUILD_DIR/talvenor, TALVENOR_BUILD_DIR defaulting to "build")
# Sets the dictation chord through the bridge (WebKitWebDriver), holds it with xdotool and expects one
# press and one release in the log; then a chord another X client holds must be refused with its text,
# and the old chord must still work.
set -euo pipefail
bin=$(readlink -f "${1:-${TALVENOR_BUILD_DIR:-build}/talvenor}")
[ -x "$bin" ] || { echo "no program at $bin"; exit 1; }
work=$(mktemp -d)
log="$work/app.log"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
pids=()
cleanup() {
  [ -n "${session:-}" ] && curl -s -XDELETE "localhost:$port/session/$session" > /dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

WebKitWebDriver --port="$port" > "$log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -s "localhost:$port/status" > /dev/null && break; sleep 0.1; done
session=$(curl -s -XPOST "localhost:$port/session" -H 'Content-Type: application/json' \
  -d '{"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":"'"$bin"'","args":["--automation"]}}}}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["value"]["sessionId"])')

invoke() {  # invoke CMD ARGS-JSON -> prints "ok" or "err:<text>"
  local script='const done = arguments[arguments.length - 1];
    window.__TALVENOR__.invoke(arguments[0], arguments[1]).then(() => done("ok"), (e) => done("err:" + e));'
  curl -s -XPOST "localhost:$port/session/$session/execute/async" -H 'Content-Type: application/json' \
    -d "$(python3 -c 'import json,sys; print(json.dumps({"script": sys.argv[1], "args": [sys.argv[2], json.loads(sys.argv[3])]}))' "$script" "$1" "$2")" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["value"])'
}
count() { grep -c -- "$1" "$log" || true; }
fail() { echo "FAIL: $*"; echo "--- log:"; grep -a 'hotkey\|✅' "$log" || true; exit 1; }

# Signed out, the page clears the voice hotkeys once its settings are loaded: wait for that, so it does
# not clear the chord set below.
for _ in $(seq 150); do [ "$(count 'Cleared Direct Dictation hotkey')" -ge 1 ] && break; sleep 0.1; done
r=$(invoke set_dictation_hotkey '{"firstKey":"Ctrl","secondKey":"D"}')
[ "$r" = ok ] || fail "set_dictation_hotkey: $r"
xdotool keydown ctrl+d; sleep 1.0; xdotool keyup ctrl+d; sleep 0.3
[ "$(count '\[hotkey\] Dictation event id=[0-9]* state=Pressed')" = 1 ] || fail "expected one press"
[ "$(count '\[hotkey\] Dictation event id=[0-9]* state=Released')" = 1 ] || fail "expected one release"
echo "ok: held chord gave one press and one release"

# Another X client holds Ctrl+E.
python3 "$(dirname "${BASH_SOURCE[0]}")/grab_chord.py" 0x65 60 > "$work/grabbed" &  # 'e'
pids+=($!)
for _ in $(seq 50); do grep -q grabbed "$work/grabbed" 2> /dev/null && break; sleep 0.1; done
r=$(invoke set_dictation_hotkey '{"firstKey":"Ctrl","secondKey":"E"}')
[ "$r" = "err:This shortcut is already in use by another application." ] || fail "expected the refusal, got: $r"
echo "ok: chord held by another client refused: ${r#err:}"
xdotool key ctrl+d; sleep 0.3
[ "$(count '\[hotkey\] Dictation event id=[0-9]* state=Pressed')" = 2 ] || fail "old chord no longer works"
echo "ok: the old chord still works"
