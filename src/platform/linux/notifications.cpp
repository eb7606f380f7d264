// Notifications through libnotify (org.freedesktop.Notifications). `notify_notification_show` waits for
// the server's answer (up to the D-Bus timeout when it hangs), so callers stay off the main thread.
#include "platform/linux/notifications.h"

#include <libnotify/notify.h>

#include <mutex>

namespace talvenor {
namespace {

class LibnotifyNotifier final : public Notifier {
 public:
  std::vector<std::string> server_capabilities() override {
    std::lock_guard lock(mu_);
    auto out = caps_once();
    if (out.empty()) {
      // libnotify keeps talking to the server it first reached; after a restart of the server that one
      // is gone, so start over once.
      reinit();
      out = caps_once();
    }
    return out;
  }

  Result<void> show(const DesktopNotification& n) override {
    std::lock_guard lock(mu_);
    auto r = show_once(n);
    if (!r.ok()) {
      reinit();
      r = show_once(n);
    }
    return r;
  }

 private:
  std::vector<std::string> caps_once() {
    std::vector<std::string> out;
    if (!init()) return out;
    GList* caps = notify_get_server_caps();
    for (GList* l = caps; l; l = l->next) out.emplace_back(static_cast<const char*>(l->data));
    g_list_free_full(caps, g_free);
    return out;
  }

  Result<void> show_once(const DesktopNotification& n) {
    if (!init()) return fail("the notification service could not be reached");
    NotifyNotification* note = notify_notification_new(n.summary.c_str(), n.body.c_str(), nullptr);
    notify_notification_set_app_name(note, n.app_name.c_str());
    if (!n.desktop_entry.empty())
      notify_notification_set_hint(note, "desktop-entry", g_variant_new_string(n.desktop_entry.c_str()));
    if (!n.sound_name.empty())
      notify_notification_set_hint(note, "sound-name", g_variant_new_string(n.sound_name.c_str()));
    if (n.persistent) {
      notify_notification_set_timeout(note, NOTIFY_EXPIRES_NEVER);
      notify_notification_set_hint(note, "resident", g_variant_new_boolean(TRUE));
    }
    GError* err = nullptr;
    gboolean ok = notify_notification_show(note, &err);
    g_object_unref(note);
    if (!ok) {
      std::string text = err && err->message ? err->message : "the notification could not be shown";
      if (err) g_error_free(err);
      return fail(text);
    }
    return {};
  }

  bool init() {
    if (notify_is_initted()) return true;
    return notify_init("Talvenor");
  }
  void reinit() {
    if (notify_is_initted()) notify_uninit();
  }
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Notifier> make_libnotify_notifier() { return std::make_shared<LibnotifyNotifier>(); }

}  // namespace talvenor
