#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace talvenor {
namespace {

// One call handed to the main loop: the answer, or nothing when the caller gave up waiting.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> text;  // read: the text; write: the text to put
  bool ok = false;
  bool cancelled = false;  // the caller stopped waiting: do nothing any more

  void finish(std::optional<std::string> t, bool result) {
    std::lock_guard lock(mu);
    text = std::move(t);
    ok = result;
    done = true;
    cv.notify_all();
  }
};

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

class GtkClipboardImpl final : public Clipboard {
 public:
  explicit GtkClipboardImpl(GtkClipboardOptions o) : opt_(o) {}

  std::optional<std::string> read_text() override {
    if (on_main_thread()) {
      gchar* s = gtk_clipboard_wait_for_text(clipboard());
      if (!s) return std::nullopt;
      std::string out(s);
      g_free(s);
      return out;
    }
    auto p = std::make_shared<Pending>();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* held = static_cast<std::shared_ptr<Pending>*>(data);
          gtk_clipboard_request_text(
              clipboard(),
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

  bool set_text(std::string_view utf8) override {
    if (on_main_thread()) {
      gtk_clipboard_set_text(clipboard(), utf8.data(), static_cast<gint>(utf8.size()));
      return true;
    }
    auto p = std::make_shared<Pending>();
    p->text = std::string(utf8);
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::shared_ptr<Pending>> held(static_cast<std::shared_ptr<Pending>*>(data));
          std::string text;
          {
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
