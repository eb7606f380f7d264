// The foreground window: _NET_ACTIVE_WINDOW of the window manager; with no window manager, the window that
// has the input focus. Title from _NET_WM_NAME, else WM_NAME; process from the X server (XRes), else
// _NET_WM_PID; executable from /proc.
#include "platform/linux/ewmh_foreground.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/x11_errors.h"

namespace talvenor {
namespace {

// Callers share one X connection: foreground() holds the mutex for the whole read, and the private
// helpers take no lock themselves, so call them only from there, with d_ open.
class EwmhForeground final : public ForegroundSource {
 public:
  ~EwmhForeground() override { close_own_display(d_); }

  std::optional<ForegroundWindow> foreground() override {
    std::lock_guard lock(mu_);
    // A failed open leaves d_ null, so this call answers none and the next one tries to connect
    // again.
    if (!d_ && !(d_ = open_own_display())) return std::nullopt;
    XErrorScope scope(d_);
    auto w = active_window();
    if (!w) return std::nullopt;
    ForegroundWindow fw;
    fw.title = title_of(*w);
    fw.window_class = class_of(*w);
    fw.pid = pid_of(*w);
    if (scope.failed()) return std::nullopt;  // the window went away while it was read
    // Without a positive pid, /proc is not consulted: exe_path stays empty and the name comes from
    // the window class.
    if (fw.pid > 0) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(fw.pid) + "/exe", ec);
      if (!ec) {
        fw.exe_path = exe.string();
        // The stem drops the directory and the last extension: /opt/editor/editor.bin gives
        // editor.
        fw.app_name = exe.stem().string();
      } else {
        // The exe link may be unreadable, for instance for another user's process; comm can still
        // be read there and gives the kernel's short name, cut to 15 characters.
        std::ifstream comm("/proc/" + std::to_string(fw.pid) + "/comm");
        std::getline(comm, fw.app_name);
      }
      fw.is_self = fw.pid == static_cast<long>(getpid());
    }
    if (fw.app_name.empty()) fw.app_name = fw.window_class;
    return fw;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  // A property's raw data; none when absent or of another type/format.
  std::optional<std::string> property(Window w, Atom prop, Atom type, int format, unsigned long* items = nullptr) {
    Atom actual = None;
    int actual_format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Offset and length count 32-bit units, so at most 65536 * 4 = 262144 bytes are read; a longer
    // value is cut there.
    if (XGetWindowProperty(d_, w, prop, 0, 1 << 16, False, type, &actual, &actual_format, &n, &after, &data) !=
            Success ||
        actual == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    std::optional<std::string> out;
    if (actual == type && actual_format == format) {
      // Xlib hands out format 32 items as C longs: where a long has 8 bytes, one window id fills 8
      // bytes of the string, and callers must read it back as a long.
      const std::size_t unit = format == 32 ? sizeof(long) : format / 8;
      out = std::string(reinterpret_cast<char*>(data), n * unit);
      if (items) *items = n;
    }
    if (data) XFree(data);
    return out;
  }

  std::optional<Window> active_window() {
    const Window root = DefaultRootWindow(d_);
    unsigned long n = 0;
    const bool has_wm = property(root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32).has_value();
    auto active = property(root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, &n);
    // An entry of None means that nothing is active, and the answer is none at once; an absent or
    // empty property goes on to the checks below.
    if (active && n >= 1) {
      Window w = static_cast<Window>(*reinterpret_cast<const long*>(active->data()));
      if (w != None) return w;
      return std::nullopt;
    }
    // A window manager that reports nothing active: nothing is. (Its own focus window is no application.)
    if (has_wm) return std::nullopt;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    // None and PointerRoot are special values of the focus, not windows that could be queried.
    if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
    // Walk up to the window that carries the application's name.
    for (Window w = focus; w != None && w != root;) {
      if (property(w, XA_WM_NAME, AnyPropertyType, 8) || property(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8) ||
          has_text_name(w))
        return w;
      Window r = None, parent = None, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(d_, w, &r, &parent, &children, &count)) break;
      if (children) XFree(children);
      w = parent;
    }
    return std::nullopt;
  }

  bool has_text_name(Window w) {
    XTextProperty tp{};
    if (!XGetWMName(d_, w, &tp)) return false;
    if (tp.value) XFree(tp.value);
    return true;
  }

  std::string title_of(Window w) {
    // An empty _NET_WM_NAME still counts as present: the title is then empty and WM_NAME is not
    // asked.
    if (auto utf8 = property(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8)) return *utf8;
    XTextProperty tp{};
    if (!XGetWMName(d_, w, &tp) || !tp.value) return {};
    std::string out;
    char** list = nullptr;
    int count = 0;
    // A positive result counts characters that could not be converted, and the list is still
    // usable; only negative results are errors.
    if (Xutf8TextPropertyToTextList(d_, &tp, &list, &count) >= Success && list) {
      if (count > 0 && list[0]) out = list[0];
      XFreeStringList(list);
    }
    XFree(tp.value);
    return out;
  }

  std::string class_of(Window w) {
    XClassHint hint{};
    if (!XGetClassHint(d_, w, &hint)) return {};
    // The class is preferred to the instance name: the pair editor, Editor gives Editor.
    std::string out = hint.res_class ? hint.res_class : (hint.res_name ? hint.res_name : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  long pid_of(Window w) {
    // The X server knows the client's process for local connections, whatever the window claims.
    XResClientIdSpec client_query{w, XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* ids = nullptr;
    long pid = -1;
    if (XResQueryClientIds(d_, 1, &client_query, &n, &ids) == Success) {
      for (long i = 0; i < n; ++i)
        if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&ids[i]);
      XResClientIdsDestroy(n, ids);
    }
    if (pid > 0) return pid;
    unsigned long items = 0;
    // The property is the client's own statement, so it comes second; an empty one leaves the pid
    // at -1, which makes foreground() skip /proc.
    if (auto p = property(w, atom("_NET_WM_PID"), XA_CARDINAL, 32, &items); p && items >= 1)
      return *reinterpret_cast<const long*>(p->data());
    return -1;
  }

  std::mutex mu_;
  Display* d_ = nullptr;
};

}  // namespace

std::shared_ptr<ForegroundSource> make_ewmh_foreground_source() { return std::make_shared<EwmhForeground>(); }

}  // namespace talvenor
