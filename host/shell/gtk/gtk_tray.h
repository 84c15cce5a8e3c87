// The tray item on Linux: an ayatana app indicator (StatusNotifierItem with a D-Bus menu, or an
// XEmbed icon where no StatusNotifier host runs). UI thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "host/shell/shell.h"

namespace cuevane::host {

class GtkTray {
 public:
  using ItemHandler = std::function<void(std::string_view id)>;

  // `icon_folder` holds the product's icons when they are not in the system's icon theme (a build
  // folder); empty to rely on the theme.
  static Result<std::unique_ptr<GtkTray>> create(const TrayConfig& config, ItemHandler on_item,
                                                 const std::filesystem::path& icon_folder);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  void set_status(TrayState state, const std::string& tooltip);

  struct Parts;

 private:
  explicit GtkTray(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// The icon names of each state, in the application's icon set.
std::string tray_icon_name(TrayState state);

}  // namespace cuevane::host
