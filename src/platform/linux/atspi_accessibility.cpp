#include "platform/linux/atspi_accessibility.h"

// Only the protocol's constants (state and role numbers): the reads below speak AT-SPI's D-Bus protocol over a
// connection of our own, not through libatspi. libatspi shares GTK's accessibility connection in this process
// and dispatches it while it waits for a reply, which deadlocks a reader thread against the GTK main loop.
#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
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
constexpr auto kReconnectPause = std::chrono::seconds(5);
constexpr std::size_t kMaxRemembered = 512;  // applications whose process id or focused node is remembered

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kCollection = "org.a11y.atspi.Collection";

// An object on the accessibility bus.
struct Node {
  std::string bus;
  std::string path;
  explicit operator bool() const { return !bus.empty() && !path.empty(); }
};

// Owns one reference to a GVariant (or nothing).
struct Var {
  GVariant* v = nullptr;
  Var() = default;
  explicit Var(GVariant* p) : v(p) {}
  Var(Var&& o) noexcept : v(o.v) { o.v = nullptr; }
  Var& operator=(Var&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  Var(const Var&) = delete;
  ~Var() {
    if (v) g_variant_unref(v);
  }
  explicit operator bool() const { return v != nullptr; }
};

struct Bits {
  std::uint64_t words = 0;
  bool has(int n) const { return n >= 0 && n < 64 && (words >> n) & 1u; }
};

void drop(GError*& err) {
  if (err) g_error_free(err);
  err = nullptr;
}

// A connection to the accessibility bus that belongs to the reader thread alone. Every call is synchronous
// with a timeout of its own and never dispatches anyone else's main context.
class A11yBus {
 public:
  ~A11yBus() { close(); }

  bool connected() const { return conn_ && !g_dbus_connection_is_closed(conn_); }

  // Connects when not connected (at most once per pause after a failure). False: no bus to read from.
  bool ensure(std::chrono::milliseconds timeout) {
    if (connected()) {
      if (!registered_ && Clock::now() - last_registration_ >= kReconnectPause) register_for_focus_events(timeout);
      return true;
    }
    close();
    const auto now = Clock::now();
    if (tried_ && now - last_try_ < kReconnectPause) return false;
    tried_ = true;
    last_try_ = now;
    const std::string address = bus_address(timeout);
    if (address.empty()) return false;
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      log_err(fmt::format("[CTX] cannot connect to the accessibility bus: {}", err ? err->message : "unknown error"));
      drop(err);
      return false;
    }
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    ++generation_;
    track_focus(timeout);
    return true;
  }

  // The node of `app` (a bus name) that was focused last, as its focus events told; empty when none came.
  // A passive key grab (a global hotkey held down) takes the focus from the focused window for as long as
  // the key is down, and GTK then reports no FOCUSED node at all: the node focused before is the one the
  // user was in.
  Node last_focused(const std::string& app) const {
    auto it = last_focused_.find(app);
    return it == last_focused_.end() ? Node{} : it->second;
  }

  // Counts the connections made: process ids learnt on an earlier one are not trusted on a new one.
  int generation() const { return generation_; }

  // One method call, bounded by `timeout` and by `deadline`. Null on any error or when out of time.
  Var call(const Node& node, const char* iface, const char* method, GVariant* params, const char* reply_type,
           std::chrono::milliseconds timeout, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!connected() || left.count() <= 0) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return {};
    }
    const int ms = static_cast<int>(std::max<long long>(1, std::min(timeout.count(), left.count())));
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, node.bus.c_str(), node.path.c_str(), iface, method, params,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, ms, nullptr, &err);
    drop(err);
    return Var(r);
  }

 private:
  // Asks the applications for their focus events and follows them. The events are delivered to this
  // thread's main context, which the worker drains.
  void track_focus(std::chrono::milliseconds timeout) {
    last_focused_.clear();
    registered_ = false;
    subscription_ = g_dbus_connection_signal_subscribe(
        conn_, nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr, "focused", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*, GVariant* params,
           gpointer self) {
          if (!sender || !path || !g_variant_is_of_type(params, G_VARIANT_TYPE("(siiva{sv})"))) return;
          gint32 detail1 = 0;
          g_variant_get_child(params, 1, "i", &detail1);
          if (detail1 != 1) return;
          auto& last = static_cast<A11yBus*>(self)->last_focused_;
          if (last.size() >= kMaxRemembered && !last.count(sender)) last.clear();  // applications come and go
          last[sender] = Node{sender, path};
        },
        this, nullptr);
    register_for_focus_events(timeout);
  }

  // Toolkits send events only when an assistive client has asked the registry for them (the registry is
  // started on demand by the bus).
  void register_for_focus_events(std::chrono::milliseconds timeout) {
    last_registration_ = Clock::now();
    const Node registry{kRegistry, "/org/a11y/atspi/registry"};
    const auto deadline = Clock::now() + timeout;
    const char* event = "object:state-changed:focused";
    if (!call(registry, "org.a11y.atspi.Registry", "RegisterEvent", g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""),
              nullptr, timeout, deadline) &&
        !call(registry, "org.a11y.atspi.Registry", "RegisterEvent", g_variant_new("(s)", event), nullptr, timeout,
              deadline)) {
      log_err("[CTX] the accessibility registry did not take the focus-event registration");
      return;
    }
    registered_ = true;
  }

  void close() {
    if (conn_ && subscription_) g_dbus_connection_signal_unsubscribe(conn_, subscription_);
    subscription_ = 0;
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      conn_ = nullptr;
    }
  }

  // AT_SPI_BUS_ADDRESS, else what the session's accessibility launcher reports (asked over a private
  // session connection, so that GTK's shared one is never used from this thread).
  static std::string bus_address(std::chrono::milliseconds timeout) {
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
    GError* err = nullptr;
    gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    drop(err);
    if (!session_address) return {};
    GDBusConnection* session = g_dbus_connection_new_for_address_sync(
        session_address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(session_address);
    drop(err);
    if (!session) return {};
    g_dbus_connection_set_exit_on_close(session, FALSE);
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()),
                                                  nullptr, &err);
    drop(err);
    g_dbus_connection_close_sync(session, nullptr, nullptr);
    g_object_unref(session);
    if (!reply) return {};
    const gchar* a = nullptr;
    g_variant_get(reply, "(&s)", &a);
    std::string address = a ? a : "";
    g_variant_unref(reply);
    return address;
  }

  GDBusConnection* conn_ = nullptr;
  guint subscription_ = 0;
  bool registered_ = false;
  Clock::time_point last_registration_{};
  std::map<std::string, Node> last_focused_;
  int generation_ = 0;
  bool tried_ = false;
  Clock::time_point last_try_{};
};

// One read of the focused element, bounded by its deadline.
class Reader {
 public:
  Reader(A11yBus& bus, std::map<std::string, long>& pids, const AtspiOptions& opt)
      : bus_(bus),
        pids_(pids),
        call_timeout_(opt.call_timeout),
        deadline_(Clock::now() + opt.read_limit),
        application_search_(opt.application_search),
        read_own_windows_(opt.read_own_windows) {}

  std::optional<FocusedElement> read(const FocusedQuery& q) {
    auto source = installed_foreground_source();
    auto window = source ? source->foreground() : std::nullopt;
    if (!window || window->pid <= 0) return std::nullopt;
    if (window->is_self && !read_own_windows_) return std::nullopt;
    const Node app = app_of(window->pid);
    if (!app) return std::nullopt;
    const Node focused = find_focused(app);
    if (!focused) return std::nullopt;
    return describe(focused, q);
  }

 private:
  bool out_of_time() const { return Clock::now() > deadline_; }

  Var call(const Node& n, const char* iface, const char* method, GVariant* params, const char* reply_type) {
    return bus_.call(n, iface, method, params, reply_type, call_timeout_, deadline_);
  }

  std::vector<Node> children(const Node& n) {
    std::vector<Node> out;
    Var r = call(n, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r.v, "(a(so))", &it);
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    while (out.size() < static_cast<std::size_t>(kMaxChildren) && g_variant_iter_loop(it, "(&s&o)", &bus, &path)) {
      out.push_back(Node{bus, path});
    }
    g_variant_iter_free(it);
    return out;
  }

  std::optional<Bits> states(const Node& n) {
    Var r = call(n, kAccessible, "GetState", nullptr, "(au)");
    if (!r) return std::nullopt;
    GVariantIter* it = nullptr;
    g_variant_get(r.v, "(au)", &it);
    Bits b;
    guint32 word = 0;
    int i = 0;
    while (g_variant_iter_loop(it, "u", &word)) {
      if (i < 2) b.words |= static_cast<std::uint64_t>(word) << (32 * i);
      ++i;
    }
    g_variant_iter_free(it);
    return b;
  }

  std::vector<std::string> interfaces(const Node& n) {
    std::vector<std::string> out;
    Var r = call(n, kAccessible, "GetInterfaces", nullptr, "(as)");
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r.v, "(as)", &it);
    const gchar* s = nullptr;
    while (g_variant_iter_loop(it, "&s", &s)) out.emplace_back(s);
    g_variant_iter_free(it);
    return out;
  }

  std::optional<int> int_property(const Node& n, const char* iface, const char* name) {
    Var r = call(n, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
    if (!r) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(r.v, "(v)", &inner);
    std::optional<int> out;
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) out = g_variant_get_int32(inner);
    if (inner) g_variant_unref(inner);
    return out;
  }

  std::optional<std::string> text_range(const Node& n, int start, int end) {
    Var r = call(n, kText, "GetText", g_variant_new("(ii)", start, end), "(s)");
    if (!r) return std::nullopt;
    const gchar* s = nullptr;
    g_variant_get(r.v, "(&s)", &s);
    return std::string(s ? s : "");
  }

  // The application whose process is `pid`: the registry lists the applications by their bus names.
  Node app_of(long pid) {
    const Node registry{kRegistry, kRootPath};
    for (const Node& app : children(registry)) {
      if (out_of_time()) break;
      auto known = pids_.find(app.bus);
      long app_pid = -1;
      if (known != pids_.end()) {
        app_pid = known->second;
      } else {
        Var r = call(Node{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", g_variant_new("(s)", app.bus.c_str()), "(u)");
        if (!r) continue;
        guint32 p = 0;
        g_variant_get(r.v, "(u)", &p);
        app_pid = static_cast<long>(p);
        if (pids_.size() >= kMaxRemembered) pids_.clear();  // applications come and go
        pids_[app.bus] = app_pid;  // a unique bus name is never given to another process
      }
      if (app_pid == pid) return app;
    }
    return {};
  }

  // The FOCUSED node under the application: asked in one call where the application can search its own
  // tree, else found by a bounded walk that looks into the active window first.
  Node find_focused(const Node& app) {
    if (application_search_) {
      if (Node f = match_focused(app)) return f;
    }
    std::vector<Node> windows = children(app);
    std::vector<Bits> window_states;
    for (const Node& w : windows) window_states.push_back(states(w).value_or(Bits{}));
    std::vector<std::size_t> order(windows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_partition(order.begin(), order.end(),
                          [&](std::size_t i) { return window_states[i].has(ATSPI_STATE_ACTIVE); });
    for (std::size_t i : order) {
      if (Node f = walk(windows[i], 0)) return f;
      if (out_of_time()) break;
    }
    // Nothing has the focus right now (a held hotkey's grab took it): the node focused last, if it is still
    // there and shown.
    if (Node last = bus_.last_focused(app.bus)) {
      auto s = states(last);
      if (s && s->has(ATSPI_STATE_SHOWING)) return last;
    }
    return {};
  }

  Node match_focused(const Node& app) {
    const bool offers = [&] {
      const auto ifaces = interfaces(app);
      return std::find(ifaces.begin(), ifaces.end(), kCollection) != ifaces.end();
    }();
    if (!offers) return {};
    // The rule: every state in the set (FOCUSED), no attribute, role or interface criteria, not inverted.
    GVariantBuilder state_words;
    g_variant_builder_init(&state_words, G_VARIANT_TYPE("ai"));
    const std::uint64_t focused_bit = std::uint64_t{1} << ATSPI_STATE_FOCUSED;
    g_variant_builder_add(&state_words, "i", static_cast<gint32>(focused_bit & 0xffffffffu));
    g_variant_builder_add(&state_words, "i", static_cast<gint32>(focused_bit >> 32));
    GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &state_words, ATSPI_Collection_MATCH_ALL, nullptr,
                                   ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                   ATSPI_Collection_MATCH_ALL, FALSE);
    Var r = call(app, kCollection, "GetMatches",
                 g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, static_cast<guint32>(ATSPI_Collection_SORT_ORDER_CANONICAL),
                               8, TRUE),
                 "(a(so))");
    if (!r) return {};
    std::vector<Node> found;
    GVariantIter* it = nullptr;
    g_variant_get(r.v, "(a(so))", &it);
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_loop(it, "(&s&o)", &bus, &path)) found.push_back(Node{bus, path});
    g_variant_iter_free(it);
    // States change all the time: the answer is checked fresh.
    for (const Node& n : found) {
      auto s = states(n);
      if (s && s->has(ATSPI_STATE_FOCUSED)) return n;
    }
    return {};
  }

  Node walk(const Node& node, int depth) {
    if (++visited_ > kMaxNodes || depth > kMaxDepth || out_of_time()) return {};
    auto s = states(node);
    if (!s) return {};
    if (s->has(ATSPI_STATE_FOCUSED)) return node;
    // A node that manages its descendants (a long list or table) creates them on demand: not walked.
    if (s->has(ATSPI_STATE_MANAGES_DESCENDANTS)) return {};
    if (depth > 0 && !s->has(ATSPI_STATE_SHOWING)) return {};
    for (const Node& child : children(node)) {
      if (Node f = walk(child, depth + 1)) return f;
      if (out_of_time() || visited_ > kMaxNodes) break;
    }
    return {};
  }

  FocusedElement describe(const Node& f, const FocusedQuery& q) {
    FocusedElement e;
    std::uint32_t role = ATSPI_ROLE_INVALID;
    if (Var r = call(f, kAccessible, "GetRole", nullptr, "(u)")) g_variant_get(r.v, "(u)", &role);
    if (Var r = call(f, kAccessible, "GetRoleName", nullptr, "(s)")) {
      const gchar* name = nullptr;
      g_variant_get(r.v, "(&s)", &name);
      e.role = name ? name : "";
    }
    const Bits s = states(f).value_or(Bits{});
    e.editable = s.has(ATSPI_STATE_EDITABLE) && !s.has(ATSPI_STATE_READ_ONLY);
    e.secret = role == ATSPI_ROLE_PASSWORD_TEXT;
    const auto ifaces = interfaces(f);
    e.has_text = std::find(ifaces.begin(), ifaces.end(), kText) != ifaces.end();
    if (!e.has_text || e.secret) return e;  // a password field: its kind only, never its text

    e.char_count = int_property(f, kText, "CharacterCount").value_or(-1);
    e.caret = int_property(f, kText, "CaretOffset").value_or(-1);
    if (q.before_caret && e.caret >= 0) {
      const int start = std::max(0, e.caret - kBeforeCaretWindow);
      e.before_caret = text_range(f, start, e.caret);
      e.before_caret_from_start = start == 0;
    }
    bool selection_blank = true;
    if (q.selection) {
      int n = 0;
      if (Var r = call(f, kText, "GetNSelections", nullptr, "(i)")) g_variant_get(r.v, "(i)", &n);
      if (n > 0) {
        if (Var r = call(f, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)")) {
          gint32 start = 0, end = 0;
          g_variant_get(r.v, "(ii)", &start, &end);
          if (end > start) e.selection = text_range(f, start, end);
        }
      }
      selection_blank = !e.selection || e.selection->find_first_not_of(" \t\r\n") == std::string::npos;
    }
    if (q.whole_text && (!q.whole_text_only_without_selection || selection_blank) && e.char_count > 0) {
      const int start = std::max(0, e.char_count - kWholeTextWindow);
      e.whole_text = text_range(f, start, e.char_count);
      e.whole_text_truncated = start > 0;
    }
    return e;
  }

  A11yBus& bus_;
  std::map<std::string, long>& pids_;
  std::chrono::milliseconds call_timeout_;
  Clock::time_point deadline_;
  bool application_search_ = true;
  bool read_own_windows_ = false;
  int visited_ = 0;
};

class AtspiSource final : public AccessibilitySource {
 public:
  explicit AtspiSource(AtspiOptions o) : opt_(o) { start(); }

  std::optional<FocusedElement> focused_element(const FocusedQuery& query) override {
    auto job = std::make_shared<Job>();
    job->query = query;
    job->opt = opt_;
    {
      std::lock_guard lock(shared_->mu);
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
    AtspiOptions opt;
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
  };

  // The worker starts with the source and connects at once, so that the first press does not pay for it.
  void start() {
    std::lock_guard lock(shared_->mu);
    if (shared_->started) return;
    shared_->started = true;
    std::thread(worker, shared_, opt_).detach();  // lives as long as the process
  }

  static void finish(Job& job, std::optional<FocusedElement> result) {
    std::lock_guard lock(job.mu);
    job.result = std::move(result);
    job.done = true;
    job.cv.notify_all();
  }

  static void drain(GMainContext* context) {
    for (int i = 0; i < 10000 && g_main_context_iteration(context, FALSE); ++i) {
    }
  }

  static void worker(std::shared_ptr<Shared> shared, AtspiOptions opt) {
    // Everything this thread does on D-Bus belongs to a main context of its own.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    A11yBus bus;
    std::map<std::string, long> pids;
    int pids_generation = 0;
    bool reported = false;
    const auto connect = [&] {
      if (bus.ensure(opt.answer_wait)) {
        reported = false;
        return true;
      }
      if (!reported) log_err("[CTX] the accessibility bus is not available: focused text cannot be read");
      reported = true;
      return false;
    };
    connect();
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(shared->mu);
        // Wakes up once a second to take in the focus events queued on this thread's context (they are taken
        // in before each read too).
        if (!shared->cv.wait_for(lock, std::chrono::seconds(1), [&] { return !shared->jobs.empty(); })) {
          lock.unlock();
          drain(context);
          continue;
        }
        job = shared->jobs.front();
        shared->jobs.pop_front();
      }
      {
        std::lock_guard lock(job->mu);
        if (job->cancelled) continue;  // its caller no longer waits
      }
      std::optional<FocusedElement> result;
      drain(context);
      if (connect()) {
        if (pids_generation != bus.generation()) {
          pids.clear();
          pids_generation = bus.generation();
        }
        try {
          result = Reader(bus, pids, job->opt).read(job->query);
        } catch (...) {
          result.reset();
        }
      }
      finish(*job, std::move(result));
    }
  }

  // One worker and one bus connection for the whole process.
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
