/*
 * Reads and writes GTK selections from whichever thread asks. A caller that owns the default main
 * context calls GTK directly; another one posts a job to that context and sleeps on a Pending
 * until the job, or the GTK callback it starts, calls finish() or the wait limit passes. Caller
 * and job share the Pending, so an answer that comes too late still lands in live memory. Reads of
 * PRIMARY first check the owning process over a separate X connection.
 */
#include "platform/linux/gtk_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/x11_errors.h"

namespace talvenor {
namespace {

// One call handed to the main loop: the answer, or nothing when the caller gave up waiting.
struct Pending {
  // Guards the answer fields and cancelled; selection is set before the job is posted and not
  // changed after that, so it is read without the lock.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> text;  // read: the text; write: the text to put
  bool ok = false;
  bool cancelled = false;  // the caller stopped waiting: do nothing any more
  GdkAtom selection = GDK_SELECTION_CLIPBOARD;

  void finish(std::optional<std::string> t, bool result) {
    std::lock_guard lock(mu);
    text = std::move(t);
    ok = result;
    done = true;
    cv.notify_all();
  }
};

// A thread that owns the context must not sleep on a Pending, since it would hold up the very loop
// that has to answer.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// The process that owns the PRIMARY selection, as the X server knows it; -1 when none or unknown.
long primary_owner_pid() {
  Display* d = open_own_display();
  if (!d) return -1;
  long pid = -1;
  {
    // The scope ends before the display is closed, as it works on that connection.
    XErrorScope scope(d);
    const ::Window owner = XGetSelectionOwner(d, XA_PRIMARY);
    if (owner != None) {
      XResClientIdSpec client_query{owner, XRES_CLIENT_ID_PID_MASK};
      long n = 0;
      XResClientIdValue* ids = nullptr;
      if (XResQueryClientIds(d, 1, &client_query, &n, &ids) == Success) {
        for (long i = 0; i < n; ++i)
          if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&ids[i]);
        XResClientIdsDestroy(n, ids);
      }
    }
    if (scope.failed()) pid = -1;
  }
  close_own_display(d);
  return pid;
}

// Targets every owner offers besides its data.
bool is_meta_target(GdkAtom a) {
  gchar* name = gdk_atom_name(a);
  const std::string n = name ? name : "";
  g_free(name);
  return n == "TARGETS" || n == "TIMESTAMP" || n == "MULTIPLE" || n == "SAVE_TARGETS" || n == "DELETE";
}

// TARGETS with image/png gives true; adding UTF8_STRING gives false; TARGETS alone gives false, as
// does an empty list.
bool targets_without_text(GdkAtom* targets, gint n) {
  if (!targets || n <= 0) return false;
  if (gtk_targets_include_text(targets, n)) return false;
  for (gint i = 0; i < n; ++i)
    if (!is_meta_target(targets[i])) return true;
  return false;
}

class GtkClipboardImpl final : public Clipboard {
 public:
  explicit GtkClipboardImpl(GtkClipboardOptions o) : opt_(o) {}

  std::optional<std::string> read_text() override { return read_selection(GDK_SELECTION_CLIPBOARD); }

  std::optional<std::string> read_primary_text(long owner_pid) override {
    // The positive check comes first because an unknown owner is reported as -1, which would
    // otherwise equal a caller's own unknown pid of -1.
    if (owner_pid <= 0 || primary_owner_pid() != owner_pid) return std::nullopt;
    return read_selection(GDK_SELECTION_PRIMARY);
  }

  bool holds_non_text() override {
    if (on_main_thread()) {
      GdkAtom* targets = nullptr;
      gint n = 0;
      if (!gtk_clipboard_wait_for_targets(clipboard(), &targets, &n)) return false;
      const bool r = targets_without_text(targets, n);
      g_free(targets);
      return r;
    }
    auto p = std::make_shared<Pending>();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          gtk_clipboard_request_targets(
              clipboard(),
              [](GtkClipboard*, GdkAtom* targets, gint n, gpointer d) {
                // Takes over the heap-held reference that travelled through GTK as a plain
                // pointer, and drops it on return.
                std::unique_ptr<std::shared_ptr<Pending>> owner(static_cast<std::shared_ptr<Pending>*>(d));
                (*owner)->finish(std::nullopt, targets_without_text(targets, n));
              },
              data);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Pending>(p));
    std::unique_lock lock(p->mu);
    // The predicate covers an answer that came before the wait began. A timeout reads as false,
    // the same as a clipboard with text.
    if (!p->cv.wait_for(lock, opt_.wait, [&] { return p->done; })) return false;
    return p->ok;
  }

 private:
  std::optional<std::string> read_selection(GdkAtom selection) {
    if (on_main_thread()) {
      gchar* s = gtk_clipboard_wait_for_text(gtk_clipboard_get(selection));
      if (!s) return std::nullopt;
      std::string out(s);
      g_free(s);
      return out;
    }
    auto p = std::make_shared<Pending>();
    p->selection = selection;
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          // Ownership of held passes on to the text callback, so this job must not delete it.
          auto* held = static_cast<std::shared_ptr<Pending>*>(data);
          gtk_clipboard_request_text(
              gtk_clipboard_get((*held)->selection),
              [](GtkClipboard*, const gchar* text, gpointer d) {
                std::unique_ptr<std::shared_ptr<Pending>> owner(static_cast<std::shared_ptr<Pending>*>(d));
                (*owner)->finish(text ? std::optional<std::string>(text) : std::nullopt, text != nullptr);
              },
              held);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Pending>(p));
    std::unique_lock lock(p->mu);
    if (!p->cv.wait_for(lock, opt_.wait, [&] { return p->done; })) return std::nullopt;
    return p->text;
  }

 public:
  bool set_text(std::string_view utf8) override {
    if (on_main_thread()) {
      gtk_clipboard_set_text(clipboard(), utf8.data(), static_cast<gint>(utf8.size()));
      return true;
    }
    auto p = std::make_shared<Pending>();
    // Copied, because the job may run after the caller has timed out and its view has ended.
    p->text = std::string(utf8);
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::shared_ptr<Pending>> held(static_cast<std::shared_ptr<Pending>*>(data));
          std::string text;
          {
            // The lock ends with this block: finish() takes the same mutex, which is not
            // recursive.
            std::lock_guard lock((*held)->mu);
            if ((*held)->cancelled) return G_SOURCE_REMOVE;
            text = (*held)->text.value_or("");
          }
          gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
          (*held)->finish(std::nullopt, true);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Pending>(p));
    std::unique_lock lock(p->mu);
    if (!p->cv.wait_for(lock, opt_.wait, [&] { return p->done; })) {
      // Set with the lock held again after the wait, so a job still queued sees it and leaves the
      // clipboard alone.
      p->cancelled = true;
      return false;
    }
    return p->ok;
  }

 private:
  GtkClipboardOptions opt_;
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard(GtkClipboardOptions options) {
  return std::make_shared<GtkClipboardImpl>(options);
}

}  // namespace talvenor
