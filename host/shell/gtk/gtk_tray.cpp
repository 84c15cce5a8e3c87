#include "host/shell/gtk/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "host/app_identity.h"
#include "host/shell/gtk/tray_indicator.h"

namespace cuevane::host {

struct GtkTray::Parts {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  ItemHandler on_item;
};

namespace {

void on_menu_item(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "cuevane-id"));
  static_cast<GtkTray::Parts*>(data)->on_item(id ? id : "");
}

}  // namespace

std::string tray_icon_name(TrayState state) {
  switch (state) {
    case TrayState::Connected:
      return std::string(kAppId) + "-connected";
    case TrayState::Attention:
      return std::string(kAppId) + "-attention";
    case TrayState::Ready:
      break;
  }
  return kAppId;
}

Result<std::unique_ptr<GtkTray>> GtkTray::create(const TrayConfig& config, ItemHandler on_item,
                                                 const std::filesystem::path& icon_folder) {
  auto parts = std::make_unique<Parts>();
  parts->on_item = std::move(on_item);
  parts->menu = gtk_menu_new();
  g_object_ref_sink(parts->menu);
  GtkWidget* secondary = nullptr;
  for (const auto& entry : config.items) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    g_object_set_data_full(G_OBJECT(item), "cuevane-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), parts.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), item);
    if (entry.id == config.secondary_activate_id) secondary = item;
  }
  gtk_widget_show_all(parts->menu);

  const std::string icon = tray_icon_name(TrayState::Ready);
  parts->indicator = new_tray_indicator(config.id, icon, icon_folder.string());
  if (parts->indicator == nullptr) {
    gtk_widget_destroy(parts->menu);
    g_object_unref(parts->menu);
    return Err{"Failed to create the tray item."};
  }
  app_indicator_set_title(parts->indicator, config.tooltip.c_str());
  app_indicator_set_icon_full(parts->indicator, icon.c_str(), config.tooltip.c_str());
  app_indicator_set_attention_icon_full(parts->indicator, tray_icon_name(TrayState::Attention).c_str(),
                                        config.tooltip.c_str());
  app_indicator_set_menu(parts->indicator, GTK_MENU(parts->menu));
  // Left clicks reach the indicator's menu only; the middle button can go straight to the window.
  if (secondary != nullptr) app_indicator_set_secondary_activate_target(parts->indicator, secondary);
  app_indicator_set_status(parts->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<GtkTray>(new GtkTray(std::move(parts)));
}

GtkTray::GtkTray(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

GtkTray::~GtkTray() {
  g_object_unref(parts_->indicator);
  gtk_widget_destroy(parts_->menu);
  g_object_unref(parts_->menu);
}

void GtkTray::set_status(TrayState state, const std::string& tooltip) {
  AppIndicator* indicator = parts_->indicator;
  // Hosts show the title or the icon's description as the item's text; keep both current.
  app_indicator_set_title(indicator, tooltip.c_str());
  if (state == TrayState::Attention) {
    // Hosts that know the attention status draw it their own way (a highlight, a blink) with the
    // attention icon; the others keep showing the plain icon, so that one says it too.
    app_indicator_set_attention_icon_full(indicator, tray_icon_name(state).c_str(), tooltip.c_str());
    app_indicator_set_icon_full(indicator, tray_icon_name(state).c_str(), tooltip.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ATTENTION);
  } else {
    app_indicator_set_icon_full(indicator, tray_icon_name(state).c_str(), tooltip.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }
}

}  // namespace cuevane::host
