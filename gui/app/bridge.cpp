/*
 * Holds the script that gives the page its bridge, and the native side of the same message format.
 * A call travels as JSON text from the script's invoke to read_invoke_message, and its result
 * returns through reply_envelope, whose "ok" field decides whether the promise resolves or
 * rejects. Events go the other way, through the script's deliver function.
 */
#include "gui/app/bridge.hpp"

namespace lk::gui {

std::string_view bridge_script() {
  // The script keeps its own references to postMessage, JSON.parse and JSON.stringify, so page
  // code that later replaces them does not change the bridge. Without the message handler it
  // defines nothing. deliver walks a copy of the list, so a handler may unlisten while it runs.
  return R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.larkspire;
  if (!port) return;
  var post = port.postMessage.bind(port);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var listeners = new Map();
  // Events that came before the page listened for them, for its first listener (at most 32;
  // views are left out: the page asks for the current one when it starts).
  var early = [];

  function invoke(cmd, args) {
    var message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = stringify({ cmd: String(cmd), bytes: true });
      } else {
        message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      }
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(function (reply) {
      var r = parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    });
  }

  function listen(event, handler) {
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, []);
    var list = listeners.get(name);
    list.push(handler);
    var waiting = early.filter(function (e) { return e[0] === name; });
    early = early.filter(function (e) { return e[0] !== name; });
    waiting.forEach(function (e) {
      setTimeout(function () {
        try { handler(parse(e[1])); } catch (err) { console.error(err); }
      }, 0);
    });
    return Promise.resolve(function unlisten() {
      var i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    });
  }

  function deliver(name, payload) {
    var list = listeners.get(String(name));
    if (!list) {
      if (String(name) !== 'view' && early.length < 32) early.push([String(name), payload]);
      return;
    }
    var value = parse(payload);
    list.slice().forEach(function (h) {
      try { h(value); } catch (e) { console.error(e); }
    });
  }

  Object.defineProperty(window, 'larkspireBridge', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__larkspireDeliver', {
    value: deliver, writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}

std::optional<Invoke> read_invoke_message(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v || v->kind != json::Value::Kind::Object) return std::nullopt;
  const json::Value* cmd = v->find("cmd");
  if (!cmd || cmd->kind != json::Value::Kind::String) return std::nullopt;
  Invoke inv;
  inv.command = cmd->string;
  const json::Value* bytes = v->find("bytes");
  // Leaving args unset is what marks a binary payload; Args::find then refuses any lookup.
  if (bytes && bytes->kind == json::Value::Kind::Bool && bytes->boolean) return inv;
  const json::Value* args = v->find("args");
  // Absent args become an empty object, so a lookup reports a missing key and not a binary
  // payload.
  inv.args = args ? *args : json::Value{.kind = json::Value::Kind::Object};
  return inv;
}

std::string reply_envelope(const InvokeResult& r) {
  // The value is inserted as it is, so it must already be valid JSON; the error is plain text and
  // gets quoted here.
  if (r) return "{\"ok\":true,\"value\":" + *r + "}";
  return "{\"ok\":false,\"error\":" + json::quote(r.error()) + "}";
}

}  // namespace lk::gui
