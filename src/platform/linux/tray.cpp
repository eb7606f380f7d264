// The tray on libayatana-appindicator3: a StatusNotifierItem with a GtkMenu exported over D-Bus. Hosts
// of that protocol open the menu on clicks and report no click on the icon itself, so
// `reports_icon_clicks` is false and the menu carries the left click's action.
#include "platform/linux/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace talvenor {
namespace {
namespace fs = std::filesystem;

// A private folder for the icon file the tray host reads.
fs::path icon_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  // A relative or unset runtime directory falls back to the temporary one. The process id keeps
  // running instances apart: process 4321 uses `talvenor-tray-4321`.
  fs::path base = rt && rt[0] == '/' ? fs::path(rt) : fs::temp_directory_path();
  return base / fmt::format("talvenor-tray-{}", ::getpid());
}

// Expects tightly packed RGBA rows of `width * 4` bytes, as `load_image` produces them.
// `g_bytes_new` copies the pixels and the pixbuf keeps its own reference to them, so the result
// does not depend on `img`. The caller releases it.
GdkPixbuf* pixbuf_of(const IconImage& img) {
  GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

// Takes over one reference each to the indicator and the menu, and the icon folder with them; the
// destructor releases all three. Signal handlers hold its address, so the object must not move.
class AppIndicatorTray final : public TrayIcon {
 public:
  AppIndicatorTray(std::string id, AppIndicator* ind, GtkWidget* menu, TrayHandlers handlers, fs::path dir)
      : id_(std::move(id)), ind_(ind), menu_(menu), handlers_(std::move(handlers)), dir_(std::move(dir)) {
    gboolean connected = FALSE;
    // The signal below reports only changes, so the starting state has to be read once.
    g_object_get(ind_, "connected", &connected, nullptr);
    connected_ = connected;
    g_signal_connect(ind_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK((+[](AppIndicator*, gboolean c, gpointer self) {
                       static_cast<AppIndicatorTray*>(self)->connected_ = c;
                     })),
                     this);
  }
  ~AppIndicatorTray() override {
    // Someone else may still hold a reference to the indicator, so the handler must go before this
    // object does.
    g_signal_handlers_disconnect_by_data(ind_, this);
    g_object_unref(ind_);
    g_object_unref(menu_);
    std::error_code ec;
    // The error code form does not throw on a failed removal, which a destructor must not let out.
    fs::remove_all(dir_, ec);
  }
  std::string id() const override { return id_; }
  void set_visible(bool visible) override {
    app_indicator_set_status(ind_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }
  bool is_visible() const override { return app_indicator_get_status(ind_) == APP_INDICATOR_STATUS_ACTIVE; }
  bool has_host() const override { return connected_; }
  // Called by the menu items' signal handlers with the id stored on the item.
  void activate(const std::string& item) {
    if (handlers_.on_menu) handlers_.on_menu(item);
  }

 private:
  std::string id_;
  AppIndicator* ind_;
  GtkWidget* menu_;
  TrayHandlers handlers_;
  fs::path dir_;
  bool connected_ = false;
};

class AppIndicatorBackend final : public TrayBackend {
 public:
  std::optional<IconImage> load_image(const std::string& path) override {
    GError* err = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
    if (!pb) {
      if (err) g_error_free(err);
      return std::nullopt;
    }
    // Both branches yield a new reference, so `pb` and `rgba` are each released once. FALSE adds
    // an opaque alpha channel without turning any colour transparent.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    IconImage img;
    img.width = gdk_pixbuf_get_width(rgba);
    img.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* px = gdk_pixbuf_read_pixels(rgba);
    img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
    // Rows in the pixbuf may be padded to `stride`, so they are copied one by one without the
    // padding. At a width of 22 each row takes 88 bytes, and row 2 starts at byte 176.
    for (int y = 0; y < img.height; ++y)
      std::copy(px + y * stride, px + y * stride + img.width * 4, img.rgba.begin() + static_cast<long>(y) * img.width * 4);
    g_object_unref(rgba);
    return img;
  }

  std::variant<std::unique_ptr<TrayIcon>, TrayBuildError> create(const TrayIconConfig& cfg,
                                                                  TrayHandlers handlers) override {
    // The host reads the image from a file: write it into a private folder.
    fs::path dir = icon_dir();
    std::error_code ec;
    // Errors in `ec` are not looked at here: without a usable folder the save below fails, and
    // that is what gets reported.
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
    // The indicator is given this name without the extension and finds the PNG through the theme
    // path set below.
    const std::string icon_name = cfg.id + "-icon";
    GdkPixbuf* pb = pixbuf_of(cfg.image);
    GError* err = nullptr;
    bool saved = gdk_pixbuf_save(pb, (dir / (icon_name + ".png")).c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!saved) {
      TrayBuildError e{TrayBuildError::Stage::Icon, err ? err->message : "could not write the icon"};
      if (err) g_error_free(err);
      return e;
    }

    GtkWidget* menu = gtk_menu_new();
    // A new widget has a floating reference; sinking it makes this an owned one, which the tray's
    // destructor or the failure path below releases.
    g_object_ref_sink(menu);
    auto* ind = app_indicator_new(cfg.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) {
      g_object_unref(menu);
      return TrayBuildError{TrayBuildError::Stage::Icon, "could not create the indicator"};
    }
    app_indicator_set_icon_theme_path(ind, dir.c_str());
    app_indicator_set_icon_full(ind, icon_name.c_str(), cfg.tooltip.c_str());
    app_indicator_set_title(ind, cfg.tooltip.c_str());
    auto tray = std::make_unique<AppIndicatorTray>(cfg.id, ind, menu, std::move(handlers), dir);
    // The handlers keep this plain pointer. It stays valid when the `unique_ptr` is moved to the
    // caller, because the object itself stays in place.
    AppIndicatorTray* self = tray.get();
    for (const auto& item : cfg.items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      auto* id = new std::string(item.id);
      // The item owns its copy of the id and deletes it when it is destroyed, so the handler does
      // not depend on `cfg`, which may be gone by then.
      g_object_set_data_full(G_OBJECT(mi), "talvenor-item", id, [](gpointer p) { delete static_cast<std::string*>(p); });
      g_signal_connect(mi, "activate", G_CALLBACK((+[](GtkMenuItem* m, gpointer data) {
                         auto* s = static_cast<std::string*>(g_object_get_data(G_OBJECT(m), "talvenor-item"));
                         static_cast<AppIndicatorTray*>(data)->activate(*s);
                       })),
                       self);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      // Lets a secondary click on the icon, usually the middle button, activate this item on hosts
      // that support it. An id that matches no item sets no target.
      if (item.id == cfg.secondary_item) app_indicator_set_secondary_activate_target(ind, mi);
    }
    // GTK widgets start hidden, so the items have to be shown to appear in the exported menu.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(ind, GTK_MENU(menu));
    // A new indicator is passive, which hosts normally hide.
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<TrayIcon>(std::move(tray));
  }

  bool reports_icon_clicks() const override { return false; }
};

}  // namespace

std::shared_ptr<TrayBackend> make_appindicator_tray_backend() { return std::make_shared<AppIndicatorBackend>(); }

}  // namespace talvenor
