// The app indicator behind the tray item, with our own XEmbed fallback: where no StatusNotifier
// host runs, the indicator shows a GtkStatusIcon in the X11 system tray. The library's own
// fallback renames that icon after it has been shown, which makes GTK hide, unrealize and show it
// again while the tray embeds it ("gdk_window_thaw_toplevel_updates" criticals); ours needs no
// rename, since the program's class is already the icon window's WM_CLASS. On a display that is
// not X11 there is no fallback. UI thread only.
#pragma once

#include <string>

#include <libayatana-appindicator/app-indicator.h>

namespace cuevane::host {

// A new indicator (status passive), like app_indicator_new_with_path; `icon_folder` may be empty.
AppIndicator* new_tray_indicator(const std::string& id, const std::string& icon_name, const std::string& icon_folder);

}  // namespace cuevane::host
