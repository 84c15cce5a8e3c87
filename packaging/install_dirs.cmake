# Where the installed product keeps its files, relative to the install prefix. The host is built
# with the paths to its private programs and icons relative to its own folder (bin), so the same
# build works from any prefix and from the build folder, which mirrors the icon layout.
set(CUEVANE_LIBEXEC_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/cuevane)
set(CUEVANE_ICON_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
