#pragma once
// Objects that may only be released on the main thread (GTK and WebKit objects), shared with other threads.
#include <functional>
#include <memory>
#include <thread>

namespace talvenor {

// Shares `obj`; whichever thread drops the last reference, it is deleted on `main`: at once there, otherwise
// in a job handed to `post` (which runs it on the main thread). When `post` drops the job (the program is
// ending) the object is left as it is rather than released on the wrong thread.
template <class T>
std::shared_ptr<T> owned_by_main_thread(T* obj, std::thread::id main, std::function<void(std::function<void()>)> post) {
  return std::shared_ptr<T>(obj, [main, post = std::move(post)](T* p) {
    if (std::this_thread::get_id() == main) {
      delete p;
      return;
    }
    post([p] { delete p; });  // a job dropped unrun leaves the object alive, never freed off the main thread
  });
}

}  // namespace talvenor
