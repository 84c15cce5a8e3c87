// Who the application is to the desktop, and where its installed files are. The values come from
// the build (one place, the top CMakeLists.txt, and the install layout).
#pragma once

namespace cuevane::host {

// The reverse-DNS identifier: the GTK application (D-Bus name), the desktop entry's and the icon's
// name, the AppStream id and the window's WM_CLASS.
inline constexpr const char* kAppId = CUEVANE_APP_ID;

// Folders relative to the one holding cuevane-desktop-app. A build folder mirrors the installed
// layout for the icons; the desktop service and the BLE helper are found beside the host there.
inline constexpr const char* kIconFolderFromBin = CUEVANE_ICON_DIR_FROM_BIN;
inline constexpr const char* kLibexecFolderFromBin = CUEVANE_LIBEXEC_DIR_FROM_BIN;

}  // namespace cuevane::host
