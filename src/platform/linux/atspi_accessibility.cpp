#include "platform/linux/atspi_accessibility.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/log.h"
#include "platform/foreground.h"

namespace talvenor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxDepth = 48;
constexpr int kMaxNodes = 4000;
constexpr int kMaxChildren = 1000;

// True when the accessibility bus can be reached: atspi_init without one ends the process.
bool a11y_bus_reachable() {
  std::string address;
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) {
    address = env;
  } else {
    GError* err = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!session) {
      if (err) g_error_free(err);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    g_object_unref(session);
    if (!reply) {
      if (err) g_error_free(err);
      return false;
    }
    const gchar* a = nullptr;
    g_variant_get(reply, "(&s)", &a);
    address = a ? a : "";
    g_variant_unref(reply);
  }
  if (address.empty()) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return true;
}

// Owns one reference.
struct Ref {
  AtspiAccessible* p = nullptr;
  Ref() = default;
  explicit Ref(AtspiAccessible* a) : p(a) {}
  Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Ref() {
    if (p) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

void drop(GError*& err) {
  if (err) g_error_free(err);
  err = nullptr;
}

std::optional<std::string> text_range(AtspiText* t, int start, int end) {
  GError* err = nullptr;
  gchar* s = atspi_text_get_text(t, start, end, &err);
  drop(err);
  if (!s) return std::nullopt;
  std::string out(s);
  g_free(s);
  return out;
}

class Reader {
 public:
  explicit Reader(Clock::time_point deadline) : deadline_(deadline) {}

  std::optional<FocusedElement> read(const FocusedQuery& q) {
    auto source = installed_foreground_source();
    auto window = source ? source->foreground() : std::nullopt;
    if (!window || window->pid <= 0) return std::nullopt;
    Ref app = app_of(window->pid);
    if (!app) return std::nullopt;
    Ref focused = find_focused(app.p);
    if (!focused) return std::nullopt;
    return describe(focused.p, q);
  }

 private:
  bool out_of_time() const { return Clock::now() > deadline_; }

  Ref app_of(long pid) {
    Ref desktop(atspi_get_desktop(0));
    if (!desktop) return {};
    GError* err = nullptr;
    const int n = atspi_accessible_get_child_count(desktop.p, &err);
    drop(err);
    for (int i = 0; i < n && !out_of_time(); ++i) {
      Ref a(atspi_accessible_get_child_at_index(desktop.p, i, &err));
      drop(err);
      if (!a) continue;
      const guint app_pid = atspi_accessible_get_process_id(a.p, &err);
      drop(err);
      if (static_cast<long>(app_pid) == pid) {
        // States change all the time: read them fresh instead of from libatspi's cache.
        atspi_accessible_set_cache_mask(a.p, ATSPI_CACHE_NONE);
        return a;
      }
    }
    return {};
  }

  // The FOCUSED node under the application, looking into the active window first.
  Ref find_focused(AtspiAccessible* app) {
    GError* err = nullptr;
    const int n = std::min(atspi_accessible_get_child_count(app, &err), kMaxChildren);
    drop(err);
    std::vector<Ref> windows;
    for (int i = 0; i < n; ++i) {
      Ref w(atspi_accessible_get_child_at_index(app, i, &err));
      drop(err);
      if (w) windows.push_back(std::move(w));
    }
    std::stable_partition(windows.begin(), windows.end(), [](const Ref& w) { return has_state(w.p, ATSPI_STATE_ACTIVE); });
    for (auto& w : windows) {
      if (Ref f = walk(w.p, 0)) return f;
      if (out_of_time()) break;
    }
    return {};
  }

  static bool has_state(AtspiAccessible* a, AtspiStateType s) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return false;
    const bool on = atspi_state_set_contains(set, s);
    g_object_unref(set);
    return on;
  }

  Ref walk(AtspiAccessible* node, int depth) {
    if (++visited_ > kMaxNodes || depth > kMaxDepth || out_of_time()) return {};
    AtspiStateSet* set = atspi_accessible_get_state_set(node);
    if (!set) return {};
    const bool focused = atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
    // A node that manages its descendants (a long list or table) creates them on demand: not walked.
    const bool managed = atspi_state_set_contains(set, ATSPI_STATE_MANAGES_DESCENDANTS);
    const bool hidden = depth > 0 && !atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
    g_object_unref(set);
    if (focused) return Ref(static_cast<AtspiAccessible*>(g_object_ref(node)));
    if (managed || hidden) return {};
    GError* err = nullptr;
    const int n = std::min(atspi_accessible_get_child_count(node, &err), kMaxChildren);
    drop(err);
    for (int i = 0; i < n; ++i) {
      Ref child(atspi_accessible_get_child_at_index(node, i, &err));
      drop(err);
      if (!child) continue;
      if (Ref f = walk(child.p, depth + 1)) return f;
      if (out_of_time() || visited_ > kMaxNodes) break;
    }
    return {};
  }

  static FocusedElement describe(AtspiAccessible* f, const FocusedQuery& q) {
    FocusedElement e;
    GError* err = nullptr;
    const AtspiRole role = atspi_accessible_get_role(f, &err);
    drop(err);
    if (gchar* name = atspi_accessible_get_role_name(f, &err)) {
      e.role = name;
      g_free(name);
    }
    drop(err);
    AtspiStateSet* set = atspi_accessible_get_state_set(f);
    if (set) {
      e.editable = atspi_state_set_contains(set, ATSPI_STATE_EDITABLE) &&
                   !atspi_state_set_contains(set, ATSPI_STATE_READ_ONLY);
      g_object_unref(set);
    }
    e.secret = role == ATSPI_ROLE_PASSWORD_TEXT;
    AtspiText* t = atspi_accessible_get_text_iface(f);
    e.has_text = t != nullptr;
    if (!t || e.secret) {  // a password field: its kind only, never its text
      if (t) g_object_unref(t);
      return e;
    }
    e.char_count = atspi_text_get_character_count(t, &err);
    drop(err);
    e.caret = atspi_text_get_caret_offset(t, &err);
    drop(err);
    if (q.before_caret && e.caret >= 0) {
      const int start = std::max(0, e.caret - kBeforeCaretWindow);
      e.before_caret = text_range(t, start, e.caret);
      e.before_caret_from_start = start == 0;
    }
    bool selection_blank = true;
    if (q.selection) {
      const int n = atspi_text_get_n_selections(t, &err);
      drop(err);
      if (n > 0) {
        AtspiRange* r = atspi_text_get_selection(t, 0, &err);
        drop(err);
        if (r) {
          if (r->end_offset > r->start_offset) e.selection = text_range(t, r->start_offset, r->end_offset);
          g_free(r);
        }
      }
      selection_blank = !e.selection || e.selection->find_first_not_of(" \t\r\n") == std::string::npos;
    }
    if (q.whole_text && (!q.whole_text_only_without_selection || selection_blank) && e.char_count > 0) {
      const int start = std::max(0, e.char_count - kWholeTextWindow);
      e.whole_text = text_range(t, start, e.char_count);
      e.whole_text_truncated = start > 0;
    }
    g_object_unref(t);
    return e;
  }

  Clock::time_point deadline_;
  int visited_ = 0;
};

class AtspiSource final : public AccessibilitySource, public std::enable_shared_from_this<AtspiSource> {
 public:
  explicit AtspiSource(AtspiOptions o) : opt_(o) {}

  std::optional<FocusedElement> focused_element(const FocusedQuery& query) override {
    auto job = std::make_shared<Job>();
    job->query = query;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->unavailable) return std::nullopt;
      if (!shared_->started) {
        shared_->started = true;
        std::thread(worker, shared_, opt_).detach();  // lives as long as the process
      }
      shared_->jobs.push_back(job);
    }
    shared_->cv.notify_one();
    std::unique_lock lock(job->mu);
    if (!job->cv.wait_for(lock, opt_.answer_wait, [&] { return job->done; })) {
      job->cancelled = true;
      return std::nullopt;
    }
    return job->result;
  }

 private:
  struct Job {
    FocusedQuery query;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    std::optional<FocusedElement> result;
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Job>> jobs;
    bool started = false;
    bool unavailable = false;
  };

  // libatspi's set-up shares its state with GTK's bridge, which sets itself up on the main loop: run it
  // there too (inline when no main loop runs).
  static bool init_on_main_context() {
    struct Init {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false, ok = false;
    };
    auto init = std::make_shared<Init>();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::shared_ptr<Init>> held(static_cast<std::shared_ptr<Init>*>(data));
          const bool ok = atspi_init() >= 0 || atspi_is_initialized();
          std::lock_guard lock((*held)->mu);
          (*held)->ok = ok;
          (*held)->done = true;
          (*held)->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Init>(init));
    std::unique_lock lock(init->mu);
    init->cv.wait(lock, [&] { return init->done; });
    return init->ok;
  }

  // libatspi dispatches the shared connection while it waits for a reply; done on another thread than the
  // one dispatching GTK's bridge, the two wait for each other. So the reads run on the main context too,
  // each bounded by the call timeout and `read_limit`; this worker only queues them and waits.
  static std::optional<FocusedElement> read_on_main_context(const FocusedQuery& query, std::chrono::milliseconds limit) {
    struct Read {
      FocusedQuery query;
      std::chrono::milliseconds limit;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<FocusedElement> result;
    };
    auto read = std::make_shared<Read>();
    read->query = query;
    read->limit = limit;
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::shared_ptr<Read>> held(static_cast<std::shared_ptr<Read>*>(data));
          std::optional<FocusedElement> result;
          try {
            result = Reader(Clock::now() + (*held)->limit).read((*held)->query);
          } catch (...) {
          }
          std::lock_guard lock((*held)->mu);
          (*held)->result = std::move(result);
          (*held)->done = true;
          (*held)->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Read>(read));
    std::unique_lock lock(read->mu);
    read->cv.wait(lock, [&] { return read->done; });
    return std::move(read->result);
  }

  static void finish(Job& job, std::optional<FocusedElement> result) {
    std::lock_guard lock(job.mu);
    job.result = std::move(result);
    job.done = true;
    job.cv.notify_all();
  }

  static void worker(std::shared_ptr<Shared> shared, AtspiOptions opt) {
    // libatspi's connection to the accessibility bus is shared with GTK's own accessibility bridge in this
    // process and is dispatched by the program's main loop; this thread only makes blocking calls on it.
    const bool ok = a11y_bus_reachable() && init_on_main_context();
    if (ok) {
      atspi_set_timeout(static_cast<int>(opt.call_timeout.count()), static_cast<int>(opt.call_timeout.count()) * 2);
    } else {
      log_err("[CTX] the accessibility bus is not available: focused text cannot be read");
    }
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(shared->mu);
        if (!ok) {
          shared->unavailable = true;
          for (auto& j : shared->jobs) finish(*j, std::nullopt);
          shared->jobs.clear();
          return;
        }
        shared->cv.wait(lock, [&] { return !shared->jobs.empty(); });
        job = shared->jobs.front();
        shared->jobs.pop_front();
      }
      {
        std::lock_guard lock(job->mu);
        if (job->cancelled) continue;  // its caller no longer waits
      }
      finish(*job, read_on_main_context(job->query, opt.read_limit));
    }
  }

  // One worker for the whole process: libatspi's state is process-wide.
  static std::shared_ptr<Shared> process_shared() {
    static auto* s = new std::shared_ptr<Shared>(std::make_shared<Shared>());
    return *s;
  }

  AtspiOptions opt_;
  std::shared_ptr<Shared> shared_ = process_shared();
};

}  // namespace

std::shared_ptr<AccessibilitySource> make_atspi_accessibility_source(AtspiOptions options) {
  return std::make_shared<AtspiSource>(options);
}

}  // namespace talvenor
