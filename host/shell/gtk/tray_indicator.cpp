#include "host/shell/gtk/tray_indicator.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would shadow cuevane::Status
#endif

namespace cuevane::host {
namespace {

struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent_class;
};

// GtkStatusIcon is the only XEmbed tray icon GTK 3 has; it is deprecated for the StatusNotifier
// protocol, which the indicator uses first wherever a host for it runs.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

bool xembed_possible() {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

// The icon follows the indicator's status and icons, as the library's fallback does.
void show_status(AppIndicator* indicator, GtkStatusIcon* icon) {
  switch (app_indicator_get_status(indicator)) {
    case APP_INDICATOR_STATUS_PASSIVE:
      gtk_status_icon_set_visible(icon, FALSE);
      return;
    case APP_INDICATOR_STATUS_ACTIVE:
      gtk_status_icon_set_from_icon_name(icon, app_indicator_get_icon(indicator));
      break;
    case APP_INDICATOR_STATUS_ATTENTION:
      gtk_status_icon_set_from_icon_name(icon, app_indicator_get_attention_icon(indicator));
      break;
  }
  const gchar* title = app_indicator_get_title(indicator);
  if (title != nullptr) gtk_status_icon_set_tooltip_text(icon, title);
  gtk_status_icon_set_visible(icon, TRUE);
}

void on_indicator_changed(AppIndicator* indicator, gpointer icon) { show_status(indicator, GTK_STATUS_ICON(icon)); }
void on_status_changed(AppIndicator* indicator, const gchar*, gpointer icon) {
  show_status(indicator, GTK_STATUS_ICON(icon));
}

void popup_menu(GtkStatusIcon* icon, guint button, guint32 time, AppIndicator* indicator) {
  GtkMenu* menu = app_indicator_get_menu(indicator);
  if (menu != nullptr) gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

void on_activate(GtkStatusIcon* icon, gpointer indicator) {
  popup_menu(icon, 1, gtk_get_current_event_time(), APP_INDICATOR(indicator));
}

void on_popup_menu(GtkStatusIcon* icon, guint button, guint32 time, gpointer indicator) {
  popup_menu(icon, button, time, APP_INDICATOR(indicator));
}

GtkStatusIcon* xembed_fallback(AppIndicator* indicator) {
  // Only X11 has XEmbed: elsewhere (Wayland) the icon cannot exist and GTK complains, so there the
  // item simply waits for a StatusNotifier host, and the window is reached as any window is.
  if (!xembed_possible()) return nullptr;
  GtkStatusIcon* icon = gtk_status_icon_new();
  gtk_status_icon_set_title(icon, app_indicator_get_id(indicator));
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(on_status_changed), icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(on_indicator_changed), icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ATTENTION_ICON, G_CALLBACK(on_indicator_changed), icon);
  g_signal_connect(icon, "activate", G_CALLBACK(on_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), indicator);
  show_status(indicator, icon);
  return icon;
}

// A StatusNotifier host appeared after all: the icon goes.
void xembed_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(indicator, icon);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

void tray_indicator_class_init(TrayIndicatorClass* klass) {
  AppIndicatorClass* indicator = &klass->parent_class;
  indicator->fallback = xembed_fallback;
  indicator->unfallback = xembed_unfallback;
}

void tray_indicator_init(TrayIndicator*) {}

}  // namespace

AppIndicator* new_tray_indicator(const std::string& id, const std::string& icon_name, const std::string& icon_folder) {
  gpointer object = icon_folder.empty()
                        ? g_object_new(tray_indicator_get_type(), "id", id.c_str(), "category", "ApplicationStatus",
                                       "icon-name", icon_name.c_str(), nullptr)
                        : g_object_new(tray_indicator_get_type(), "id", id.c_str(), "category", "ApplicationStatus",
                                       "icon-name", icon_name.c_str(), "icon-theme-path", icon_folder.c_str(), nullptr);
  return APP_INDICATOR(object);
}

}  // namespace cuevane::host
