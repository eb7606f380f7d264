#!/usr/bin/env bash
# The real program turns on Xlib's thread support before anything in it opens a display: several threads
# own X connections of their own (hotkeys, key state, typing), and Xlib requires XInitThreads to come
# before any other Xlib call. A small preloaded library records, per process, the order of the two calls.
# Usage: tests/desktop/xlib_threads_first.sh [path/to/talvenor]
#   (default: $TALVENOR_BIN, else $TALVENOR_BUILD_DIR/talvenor, else build/talvenor)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${1:-${TALVENOR_BIN:-$root/${TALVENOR_BUILD_DIR:-build}/talvenor}}
[ -x "$bin" ] || { echo "xlib_threads_first: no program at $bin" >&2; exit 2; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

if [ -z "${TEST_DESKTOP_DIR:-}" ]; then
  exec "$root/tools/test-desktop.sh" run --wm --no-audio -- "$0" "$bin"
fi

work=$(mktemp -d)
app=
cleanup() {
  [ -n "$app" ] && { kill "$app" 2> /dev/null || true; wait "$app" 2> /dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/order.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <X11/Xlib.h>

static void note(const char* what) {
  const char* path = getenv("XLIB_ORDER_LOG");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[64];
  int n = snprintf(line, sizeof line, "%d %s\n", (int)getpid(), what);
  (void)!write(fd, line, (size_t)n);
  close(fd);
}

Status XInitThreads(void) {
  note("init");
  Status (*real)(void) = (Status(*)(void))dlsym(RTLD_NEXT, "XInitThreads");
  return real ? real() : 0;
}

Display* XOpenDisplay(const char* name) {
  note("open");
  Display* (*real)(const char*) = (Display * (*)(const char*)) dlsym(RTLD_NEXT, "XOpenDisplay");
  return real ? real(name) : NULL;
}
C
cc -shared -fPIC -o "$work/order.so" "$work/order.c" -ldl

XLIB_ORDER_LOG="$work/order.log" LD_PRELOAD="$work/order.so" "$bin" > "$work/app.out" 2> "$work/app.err" &
app=$!
for _ in $(seq 200); do
  grep -q '✅ Talvenor initialized' "$work/app.out" 2> /dev/null && break
  sleep 0.1
done
grep -q '✅ Talvenor initialized' "$work/app.out" || { echo "FAIL: the program did not start" >&2; tail -20 "$work/app.err" >&2; exit 1; }

first=$(awk -v pid="$app" '$1 == pid { print $2; exit }' "$work/order.log" 2> /dev/null || true)
opens=$(awk -v pid="$app" '$1 == pid && $2 == "open"' "$work/order.log" 2> /dev/null | wc -l)
if [ "$first" = init ] && [ "$opens" -ge 2 ]; then
  echo "ok: XInitThreads came before the first of the program's $opens display connections"
else
  echo "FAIL: first Xlib call of the program was '${first:-none}' ($opens displays opened)" >&2
  cat "$work/order.log" >&2 || true
  exit 1
fi
