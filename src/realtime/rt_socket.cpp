/*
 * Connects a WebSocket over TLS or plain TCP and then runs two coroutines on one strand, a writer
 * that drains the command queue and a reader that fills the event queue. The strand serialises use
 * of the stream, so the stream itself needs no lock. Owners work through the queues and the atomic
 * flags. Each coroutine holds a shared pointer to the socket, so dropping the returned pointer
 * doesn't end a session.
 */
#include "realtime/rt_socket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/runtime.h"

namespace talvenor {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// One template serves both stream types, so the tasks reach the concrete stream without virtual
// calls.
template <class WS>
class RtSocketImpl : public RtSocket {
 public:
  template <class... Args>
  explicit RtSocketImpl(RtStrand s, Args&... args) : RtSocket(s), ws(s, args...) {}
  // Callable from any thread, since the work is posted to the strand. The weak pointer lets the
  // socket be destroyed before the post runs. It closes the TCP layer directly, without a
  // WebSocket closing handshake, and ignores errors from a socket that is already down.
  void shutdown() override {
    std::weak_ptr<RtSocket> self = weak_self;
    asio::post(strand, [self] {
      if (auto s = self.lock()) {
        auto* impl = static_cast<RtSocketImpl*>(s.get());
        beast::error_code ec;
        beast::get_lowest_layer(impl->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(impl->ws).socket().close(ec);
      }
    });
  }
  WS ws;
  std::weak_ptr<RtSocket> weak_self;
};

// Turns failures into values instead of exceptions. The token refers to ec, which must outlive the
// await.
auto ec_token(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

template <class WS>
asio::awaitable<void> writer_task(std::shared_ptr<RtSocketImpl<WS>> s, bool hold) {
  for (;;) {
    auto cmd = co_await s->commands->pop(std::chrono::hours(24));
    if (!cmd) {
      // An empty pop means either the 24-hour wait passed or the queue ended; only the latter
      // stops the task.
      if (s->commands->ended()) break;
      continue;
    }
    if (hold && s->closed->load()) break;
    // Each write is awaited before the next pop, so reaching a flush proves that everything queued
    // ahead of it has been written.
    if (auto* f = std::get_if<RtFlush>(&*cmd)) {
      f->reply->push(true);
      f->reply->close();
      continue;
    }
    // The text must live in the coroutine until the write completes, because the buffer only
    // points at it.
    std::string text = std::get<json>(*cmd).dump();
    beast::error_code ec;
    s->ws.text(true);
    co_await s->ws.async_write(asio::buffer(text), ec_token(ec));
    if (ec) break;
  }
  // Closing comes before draining: a later push is refused, so no flush request can slip in behind
  // the drain and be left waiting.
  s->commands->close();
  // Flush requests that will never be written end their waits at once.
  while (auto cmd = s->commands->try_pop())
    if (auto* f = std::get_if<RtFlush>(&*cmd)) f->reply->close();
  s->writer_done->store(true);
}

template <class WS>
asio::awaitable<void> reader_task(std::shared_ptr<RtSocketImpl<WS>> s, bool hold) {
  std::string error;
  for (;;) {
    beast::flat_buffer buf;
    beast::error_code ec;
    co_await s->ws.async_read(buf, ec_token(ec));
    if (ec) {
      // These codes are ordinary ways for a connection to end, our own shutdown included, so they
      // leave the error text empty.
      if (ec != websocket::error::closed && ec != beast::http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted)
        error = ec.message();
      break;
    }
    if (hold && s->closed->load()) break;
    if (!s->ws.got_text()) continue;
    // Parsing without exceptions. Malformed or non-object text is still handed on, as an empty
    // object, so receivers can look up fields without a type check.
    json v = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    if (v.is_discarded() || !v.is_object()) v = json::object();
    // Set before the event is queued, so whoever receives the session event already sees the flag.
    if (!s->ready->load()) {
      auto t = v.find("type");
      if (t != v.end() && t->is_string() && (*t == "session.created" || *t == "session.updated")) s->ready->store(true);
    }
    s->events->push(RtIncoming{std::move(v), false, {}});
  }
  // The flag is raised before the end marker, and the marker is pushed before the close, because a
  // closed queue refuses pushes.
  if (hold) s->closed->store(true);
  s->events->push(RtIncoming{json::object(), true, error});
  s->events->close();
}

// The connect, run on the session's strand (as every later use of the socket is).
template <class WS>
asio::awaitable<std::optional<std::string>> connect_on_strand(std::shared_ptr<RtSocketImpl<WS>> s, RealtimeRequest req,
                                                             std::chrono::milliseconds d,
                                                             std::shared_ptr<bool> timed_out) {
  std::string proto = req.protocol_header;
  bool timed = false;
  // A named decorator: a temporary in the co_await expression would be destroyed twice by this compiler.
  std::function<void(websocket::request_type&)> decorate = [proto](websocket::request_type& r) {
    r.set(beast::http::field::user_agent, "Talvenor");
    r.set(beast::http::field::sec_websocket_protocol, proto);
  };
  // The timeout is reported apart from the error text so that connect_as can give it its own
  // message.
  auto err = co_await ws_connect(s->ws, req.address, d, s->strand, decorate, timed);
  *timed_out = timed;
  co_return err;
}

template <class WS, class... Args>
asio::awaitable<Result<std::shared_ptr<RtSocket>>> connect_as(const RealtimeRequest& req, std::chrono::milliseconds d,
                                                             bool hold, Args&... args) {
  auto strand = asio::make_strand(runtime());
  auto s = std::make_shared<RtSocketImpl<WS>>(strand, args...);
  // Can't be set in the constructor, where no shared pointer exists yet; shutdown does nothing
  // without it.
  s->weak_self = s;
  auto timed_out = std::make_shared<bool>(false);
  auto err = co_await asio::co_spawn(strand, connect_on_strand<WS>(s, req, d, timed_out), asio::use_awaitable);
  if (*timed_out) co_return fail("OpenAI Realtime connect timeout");
  if (err) co_return fail("OpenAI Realtime connect: " + *err);
  // Raises the message limit to 16 MiB; a larger message fails the read and ends the reader.
  s->ws.read_message_max(16 * 1024 * 1024);
  // The queues exist only after a successful connect and must be in place before the tasks start,
  // as both use them at once.
  s->commands = std::make_shared<RtQueue<RtCommand>>(strand);
  s->events = std::make_shared<RtQueue<RtIncoming>>(strand);
  asio::co_spawn(strand, writer_task<WS>(s, hold), asio::detached);
  asio::co_spawn(strand, reader_task<WS>(s, hold), asio::detached);
  co_return std::shared_ptr<RtSocket>(s);
}

// Runs on the strand because pop uses the queue's timer; the by-value reply keeps the queue alive
// meanwhile.
asio::awaitable<std::optional<bool>> wait_reply(FlushReply reply, std::chrono::milliseconds wait) {
  co_return co_await reply->pop(wait);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<RtSocket>>> connect_realtime(const RealtimeRequest& request,
                                                                   std::chrono::milliseconds deadline, bool hold) {
  if (request.address.tls) co_return co_await connect_as<TlsWs>(request, deadline, hold, tls_client_context());
  co_return co_await connect_as<PlainWs>(request, deadline, hold);
}

// Returns nothing, so a confirmed flush, a timeout and a stopped writer look the same to the
// caller. A closed command queue returns at once.
asio::awaitable<void> flush_writer(RtSocket& s, std::chrono::milliseconds wait) {
  auto reply = std::make_shared<RtQueue<bool>>(s.strand);
  if (!s.commands->push(RtFlush{reply})) co_return;
  (void)co_await asio::co_spawn(s.strand, wait_reply(reply, wait), asio::use_awaitable);
}

}  // namespace talvenor
