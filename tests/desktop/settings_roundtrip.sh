#!/usr/bin/env bash
# Drives the real app through WebKitWebDriver (run inside the private desktop):
#   tools/test-desktop.sh run --wm -- tests/e2e/settings_roundtrip.sh build-dir/talvenor
# Invokes the settings commands from the page and checks settings.json on disk, the sign-in lines and the
# secret warnings on the app's output.
set -euo pipefail
BIN=$(readlink -f "${1:-${TALVENOR_BUILD_DIR:-build}/talvenor}")
WORK=$(mktemp -d)
export XDG_DATA_HOME="$WORK/data"
export OPENAI_API_KEY="sk-do-not-print-this"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WebKitWebDriver --port="$PORT" >"$WORK/app.log" 2>&1 &
DRIVER=$!
SESSION=""
cleanup() {
  [ -n "$SESSION" ] && curl -s -XDELETE "localhost:$PORT/session/$SESSION" >/dev/null || true
  kill "$DRIVER" 2>/dev/null || true
  wait "$DRIVER" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
for _ in $(seq 50); do curl -s "localhost:$PORT/status" >/dev/null && break; sleep 0.1; done

SESSION=$(curl -s -XPOST "localhost:$PORT/session" -H 'Content-Type: application/json' -d '{"capabilities":{"alwaysMatch":
  {"webkitgtk:browserOptions":{"binary":"'"$BIN"'","args":["--automation"]}}}}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["value"]["sessionId"])')

# invoke CMD ARGS_JSON -> prints {"ok":value} or {"err":text}
invoke() {
  local body
  body=$(python3 -c 'import json,sys; print(json.dumps({"script": "const done = arguments[arguments.length-1];"
    " window.__TALVENOR__.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: String(e)}));",
    "args": [sys.argv[1], json.loads(sys.argv[2])]}))' "$1" "$2")
  curl -s -XPOST "localhost:$PORT/session/$SESSION/execute/async" -H 'Content-Type: application/json' -d "$body" |
    python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["value"], sort_keys=True))'
}
expect() {  # expect NAME ACTUAL WANTED
  if [ "$2" != "$3" ]; then echo "FAIL $1: got $2, wanted $3"; exit 1; fi
  echo "ok   $1"
}
for _ in $(seq 100); do
  [ "$(invoke get_app_version '{}' | cut -c1-6)" = '{"ok":' ] && break
  sleep 0.1
done

USER_ID="0f8fad5b-d9cb-469f-a165-70867728950e"
SETTINGS='{"processor":"Enhanced","holdToRecord":false,"speechLanguage":"en","dictationalTone":{"email":"Formal"}}'
expect "update_active_user" "$(invoke update_active_user '{"userId":"'$USER_ID'"}')" '{"ok": null}'
expect "update_jwt" "$(invoke update_jwt '{"token":"header.payload.sig"}')" '{"ok": null}'
expect "update_auth_status" "$(invoke update_auth_status '{"status":true}')" '{"ok": null}'
invoke update_auth_status '{"status":true}' >/dev/null
expect "save_user_settings" "$(invoke save_user_settings '{"userId":"'$USER_ID'","settings":'"$SETTINGS"'}')" '{"ok": null}'
expect "load_user_settings" "$(invoke load_user_settings '{"userId":"'$USER_ID'"}')" \
  "{\"ok\": $(python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1]), sort_keys=True))' "$SETTINGS")}"
FILE="$XDG_DATA_HOME/Talvenor/users/$USER_ID/settings.json"
expect "settings.json on disk" "$(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))' "$FILE")" \
  "$(python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1]), sort_keys=True))' "$SETTINGS")"
expect "settings.json mode" "$(stat -c %a "$FILE")" "600"
expect "user dir mode" "$(stat -c %a "$(dirname "$FILE")")" "700"
expect "save without id" "$(invoke save_user_settings '{"settings":{}}')" '{"err": "user id required"}'
expect "get_hold_to_record" "$(invoke get_hold_to_record '{"ownerId":"'$USER_ID'"}')" '{"ok": true}'
expect "set_hold_to_record" "$(invoke set_hold_to_record '{"enabled":false,"ownerId":"'$USER_ID'","settingsRevision":5}')" '{"ok": false}'
expect "sign-out" "$(invoke update_active_user '{"userId":""}')" '{"ok": null}'
expect "hold reset" "$(invoke get_hold_to_record '{"ownerId":""}')" '{"err": "Account changed"}'
sleep 0.3
expect "one Auth Sync line" "$(grep -c '^\[RUST\] Auth Sync: true$' "$WORK/app.log")" "1"
expect "SECURITY line" "$(grep -c '^\[Talvenor\] SECURITY: OPENAI_API_KEY is set' "$WORK/app.log")" "1"
expect "secret value never printed" "$(grep -c 'sk-do-not-print-this' "$WORK/app.log" || true)" "0"
expect "tap-or-hold line" "$(grep -c '^\[settings\] Hold to Record = false (hold-to-record)$' "$WORK/app.log")" "1"
echo "settings round trip: all passed"
