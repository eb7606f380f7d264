#!/usr/bin/env bash
# The real program under the private test desktop with the tray host stand-in:
#   - the main window keeps its 864 x 540 minimum;
#   - "Quit Talvenor" in the tray menu ends the process with 0;
#   - closing the main window with minimize-to-tray off ends the process with 0;
#   - the deep-link scheme is registered through the desktop entry.
# Usage: tests/desktop/app_close_quit.sh [path/to/talvenor]
#   (default: $TALVENOR_BIN, else $TALVENOR_BUILD_DIR/talvenor, else build/talvenor)
# Exits non-zero when any check fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${1:-${TALVENOR_BIN:-$root/${TALVENOR_BUILD_DIR:-build}/talvenor}}
[ -x "$bin" ] || { echo "app_close_quit: no program at $bin" >&2; exit 2; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

# Inside the private desktop, or start one around ourselves.
if [ -z "${TEST_DESKTOP_DIR:-}" ]; then
  exec "$root/tools/test-desktop.sh" run --wm --no-audio -- "$0" "$bin"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

# Waits up to $2 seconds for grep pattern $1 in file $3.
wait_line() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -q -- "$1" "$3" 2> /dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to $2 seconds for our child $1 to end; its status goes to $rc ("timeout" if it runs on).
wait_exit() {
  local i
  rc=timeout
  for ((i = 0; i < $2 * 10; i++)); do
    # A child that ended stays a zombie until waited for: look at its state, not just its existence.
    local st
    st=$(ps -o stat= -p "$1" 2> /dev/null | cut -c1 || true)
    if [ -z "$st" ] || [ "$st" = Z ]; then
      rc=0
      wait "$1" || rc=$?
      return 0
    fi
    sleep 0.1
  done
}

# xdotool ends a search with a fatal X error when a window goes away while it walks the tree (the splash
# closing, a menu), so each search is short and a failed one is simply tried again.
main_window() {
  local id
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name '^Talvenor$' 2> /dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}

# The tray host stand-in, commands through a FIFO.
mkfifo "$work/watcher.in"
/usr/bin/python3 "$root/tests/dbus/sni_watcher.py" < "$work/watcher.in" > "$work/watcher.out" &
pids+=($!)
exec 3> "$work/watcher.in"
wait_line '"ready"' 10 "$work/watcher.out" || { echo "FAIL: tray host stand-in did not start" >&2; exit 1; }

# 1. Start, check the minimum size, quit from the tray.
"$bin" > "$work/app1.out" 2> "$work/app1.err" &
app=$!
pids+=("$app")
wait_line '"registered"' 20 "$work/watcher.out" || fail "the tray item was not registered"
id=$(main_window || true)
if [ -z "$id" ]; then
  fail "the main window did not appear"
else
  xdotool windowsize "$id" 400 250
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$id")"
  if [ "$WIDTH" -ge 864 ] && [ "$HEIGHT" -ge 540 ]; then ok "minimum size kept (${WIDTH}x${HEIGHT})"
  else fail "main window shrank to ${WIDTH}x${HEIGHT}"; fi
fi
grep -q '✅ Talvenor initialized' "$work/app1.out" && ok "initialized line" || fail "no start-up line"
rc=timeout
for _ in 1 2 3 4 5; do
  echo "click Quit Talvenor" >&3
  wait_exit "$app" 3
  [ "$rc" != timeout ] && break
done
[ "$rc" = 0 ] && ok "Quit Talvenor ended the process with 0" || fail "Quit Talvenor: exit status $rc"

entry="$XDG_DATA_HOME/applications/talvenor.desktop"
if grep -q '^MimeType=x-scheme-handler/talvenor;$' "$entry" 2> /dev/null &&
  grep -q '^x-scheme-handler/talvenor=talvenor.desktop;$' "$XDG_CONFIG_HOME/mimeapps.list" 2> /dev/null; then
  ok "deep-link scheme registered"
else
  fail "deep-link scheme not registered"
fi

# 2. Closing the main window with minimize-to-tray off ends the application.
"$bin" > "$work/app2.out" 2> "$work/app2.err" &
app=$!
pids+=("$app")
id=$(main_window || true)
if [ -z "$id" ]; then
  fail "the main window did not appear (second run)"
else
  sleep 0.5
  xdotool windowactivate --sync "$id" key --clearmodifiers alt+F4
  wait_exit "$app" 10
  [ "$rc" = 0 ] && ok "closing the main window ended the process with 0" || fail "close: exit status $rc"
fi

if [ "$failures" -ne 0 ]; then
  for f in "$work"/app*.err; do echo "--- $f" >&2; tail -20 "$f" >&2; done
  exit 1
fi
echo "app_close_quit: all passed"
