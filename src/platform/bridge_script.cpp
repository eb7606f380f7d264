/*
 * Builds the JavaScript that links a page to the native side: calls go out through the ipc message
 * handler, and events come back through __TALVENOR_DISPATCH__. A listen call stores the handler in
 * the page and also posts the event name, so a later batch can be matched to the stored handlers
 * by that name. Both ipc and console messages carry the key. A second run in the same page returns
 * at once, which keeps the handlers registered since the first.
 */
#include <fmt/format.h>

#include "platform/shell.h"

namespace talvenor {

std::string bridge_script(const std::string& window_label, const json& backend, const std::string& key) {
  // Values go in as JSON literals, never as source text of their own.
  const std::string label = nlohmann::json(window_label).dump();
  // Unlike the plain dump() of the label and the key, which throws on invalid UTF-8, this one puts
  // U+FFFD in place of bad bytes and escapes non-ASCII characters. A null backend becomes the
  // literal null, and the script then does not define __TALVENOR_BACKEND__.
  const std::string backend_json = backend.dump(-1, ' ', true, json::error_handler_t::replace);
  const std::string key_json = nlohmann::json(key).dump();
  // This is a fmt format string, so literal JavaScript braces must be doubled: {{}} comes out as
  // {}, while {0}, {1} and {2} take the literals. Each item of a batch pairs an event name with a
  // payload that is JSON text of its own, as in [["saved","5"]], so a payload that fails to parse
  // skips that item alone. Handlers run over a copy of their set, so one may unsubscribe during
  // dispatch, and an exception in one does not stop the rest.
  return fmt::format(R"JS((function () {{
  if (window.__TALVENOR__) return;
  var label = {0};
  var backend = {1};
  var key = {2};
  if (backend && !window.__TALVENOR_BACKEND__) {{
    Object.defineProperty(window, "__TALVENOR_BACKEND__", {{ value: Object.freeze(backend) }});
  }}
  var handlers = new Map();
  function post(cmd, args) {{
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
    if (!h) return Promise.reject("the native bridge is not available");
    return h.postMessage({{ cmd: String(cmd), args: args === undefined ? {{}} : args, key: key }}).then(function (r) {{
      if (r && Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
      return r ? r.ok : null;
    }}, function (e) {{ throw (e && e.message) ? e.message : String(e); }});
  }}
  function dispatch(name, payload) {{
    var set = handlers.get(name);
    if (!set) return false;
    Array.from(set).forEach(function (fn) {{
      try {{ fn({{ event: name, payload: payload }}); }} catch (e) {{ console.error(e); }}
    }});
    return true;
  }}
  function listen(event, handler) {{
    var name = String(event);
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name).add(handler);
    post("plugin:event|listen", {{ event: name }}).catch(function () {{}});
    return function () {{
      var set = handlers.get(name);
      if (set) {{ set.delete(handler); if (set.size === 0) handlers.delete(name); }}
      post("plugin:event|unlisten", {{ event: name }}).catch(function () {{}});
    }};
  }}
  function emit(event, payload) {{
    return post("plugin:event|emit", {{ event: String(event), payload: payload === undefined ? null : payload }});
  }}
  function emitTo(target, event, payload) {{
    return post("plugin:event|emit_to", {{ target: String(target), event: String(event),
                                           payload: payload === undefined ? null : payload }});
  }}
  Object.defineProperty(window, "__TALVENOR_DISPATCH__", {{ value: function (batch) {{
    var items = [];
    try {{ items = JSON.parse(batch); }} catch (e) {{ return false; }}
    items.forEach(function (item) {{
      var payload = null;
      try {{ payload = JSON.parse(item[1]); }} catch (e) {{ return; }}
      dispatch(item[0], payload);
    }});
    return true;
  }} }});
  Object.defineProperty(window, "__TALVENOR__", {{ value: Object.freeze({{
    invoke: post, listen: listen, emit: emit, emitTo: emitTo, windowLabel: label
  }}) }});
  var c = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.console;
  if (c) {{
    var forward = function (level, orig) {{
      return function () {{
        try {{ c.postMessage({{ level: level, key: key, text: Array.from(arguments).map(function (a) {{
          if (a instanceof Error) return a.stack || String(a);
          if (typeof a === "object") {{ try {{ return JSON.stringify(a); }} catch (e) {{}} }}
          return String(a); }}).join(" ") }}); }} catch (e) {{}}
        return orig.apply(console, arguments);
      }};
    }};
    console.error = forward("error", console.error);
    console.warn = forward("warn", console.warn);
    console.log = forward("log", console.log);
    window.addEventListener("error", function (e) {{ c.postMessage({{ level: "error", key: key, text: String(e.message) }}); }});
    window.addEventListener("unhandledrejection", function (e) {{
      c.postMessage({{ level: "error", key: key, text: "unhandled rejection: " + String(e.reason) }}); }});
  }}
}})();
)JS",
                     label, backend_json, key_json);
}

}  // namespace talvenor
