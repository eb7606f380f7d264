#pragma once
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace talvenor {

// The async runtime: one io_context run by a few worker threads (started on first use), for sockets,
// timers and coroutine tasks, and a separate pool for blocking work (HTTP requests, device queries).
boost::asio::io_context& runtime();
boost::asio::thread_pool& blocking_pool();

// Posts `fn` to the runtime's workers.
void spawn(std::function<void()> fn);
// Posts `fn` to the blocking pool.
void spawn_blocking(std::function<void()> fn);

// Stops the workers and waits for them (tests and the end of the process).
void shutdown_runtime();

}  // namespace talvenor
