"""The test's desktop: Sway's inside tests/support/sway-session, else the X display of
tests/support/xvfb-session. Both modules offer the same functions (windows_named, title,
active_window, activate, close, screenshot); `WAYLAND` says which one this is."""
import os

if os.environ.get("SWAYSOCK"):
    from .sway import *  # noqa: F401,F403
else:
    from .x11 import *  # noqa: F401,F403
