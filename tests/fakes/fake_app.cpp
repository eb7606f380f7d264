/*
 * Delivers events to listeners and holds main-thread work until a test asks for it. Both emit
 * calls end in emit_to, which records the event first and then calls the matching handlers on the
 * caller's thread. Events, listeners, jobs and the pointer state are reached under mu_, which is
 * released before a handler or job runs, so these may call back into the app.
 */
#include "fakes/fake_app.h"

namespace talvenor::testing {

FakeApp::FakeApp() : ctx(build_app_context(nullptr)) {}

void FakeApp::emit(std::string_view event, const json& payload) { emit_to("", event, payload); }

void FakeApp::emit_to(std::string_view label, std::string_view event, const json& payload) {
  std::vector<std::function<void(const json&)>> fns;
  {
    std::lock_guard lock(mu_);
    events_.push_back(EmittedEvent{std::string(label), std::string(event), payload});
    // The label does not filter listeners: it is just recorded with the event. Handlers are copied
    // in id order, so one that an earlier handler unlistens still runs in this round.
    for (auto& [id, l] : listeners_)
      if (l.first == event) fns.push_back(l.second);
  }
  for (auto& fn : fns) fn(payload);
}

ListenerId FakeApp::listen(std::string_view event, std::function<void(const json&)> handler) {
  std::lock_guard lock(mu_);
  // Ids start at 1, so 0 is never handed out.
  listeners_[++next_] = {std::string(event), std::move(handler)};
  return next_;
}

void FakeApp::unlisten(ListenerId id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

std::size_t FakeApp::listener_count(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, l] : listeners_) n += l.first == event;
  return n;
}

void FakeApp::run_on_main(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(fn));
}

std::size_t FakeApp::run_main_jobs() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // The queue is checked again after each job, so a job posted by a running job runs in the
      // same call and is counted too.
      if (jobs_.empty()) return n;
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
    fn();
    ++n;
  }
}

Window* FakeApp::window(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

std::optional<PixelPoint> FakeApp::cursor_position() {
  std::lock_guard lock(mu_);
  return cursor_;
}

std::optional<AppHandle::PointerInWindow> FakeApp::pointer_in_window(std::uintptr_t handle) {
  std::lock_guard lock(mu_);
  if (!cursor_) return std::nullopt;
  PointerInWindow out{*cursor_, std::nullopt};
  if (auto it = origins_.find(handle); it != origins_.end())
    out.client = PixelPoint{cursor_->x - it->second.x, cursor_->y - it->second.y};
  return out;
}

void FakeApp::set_cursor(std::optional<PixelPoint> p) {
  std::lock_guard lock(mu_);
  cursor_ = p;
}

void FakeApp::set_window_origin(std::uintptr_t handle, PixelPoint origin) {
  std::lock_guard lock(mu_);
  origins_[handle] = origin;
}

void FakeApp::exit(int code) { exit_code = code; }

std::vector<std::string> FakeApp::window_labels() {
  std::vector<std::string> out;
  for (auto& l : window_order)
    if (windows.count(l)) out.push_back(l);
  return out;
}

FakeWindow& FakeApp::add_window(const std::string& label) {
  if (!windows.count(label)) window_order.push_back(label);
  auto& w = windows[label];
  // Reusing a label destroys the earlier window, so references to it dangle, but the label keeps
  // its place in the order.
  w = std::make_unique<FakeWindow>(label);
  return *w;
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> FakeApp::event_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& e : events_) out.push_back(e.name);
  return out;
}

void FakeApp::clear_events() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace talvenor::testing
