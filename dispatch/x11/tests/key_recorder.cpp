// A tiny X client that stands in for an application: one window with the WM_CLASS, title and
// _NET_WM_PID we ask for, and a log of every key event it receives, one line each:
//   "press Return +control+shift"   (event, keysym, modifier state before the event)
// The keysym is the one the event's group gives. "ready" is logged once a window is mapped. With
// --windows N (N > 1) the process owns N windows, titled "TITLE 1".."TITLE N", and each key line
// ends in " @K", the window that got it; --fullscreen K asks the window manager to show window K
// full screen from the start. Used by the backend and tool tests.
//   x11_key_recorder --log FILE [--class CLASS] [--instance NAME] [--title TITLE]
//                    [--windows N] [--fullscreen K]
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The XKB group in a core event's state.
constexpr unsigned int kGroupBits = 0x6000;

std::string modifier_text(unsigned int state) {
  std::string text;
  if ((state & ControlMask) != 0) text += "+control";
  if ((state & Mod1Mask) != 0) text += "+alt";
  if ((state & ShiftMask) != 0) text += "+shift";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string log_path;
  std::string wm_class = "Recorder";
  std::string instance = "recorder";
  std::string title = "Key recorder";
  int window_count = 1;
  int fullscreen = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--log")
      log_path = argv[i + 1];
    else if (flag == "--class")
      wm_class = argv[i + 1];
    else if (flag == "--instance")
      instance = argv[i + 1];
    else if (flag == "--title")
      title = argv[i + 1];
    else if (flag == "--windows")
      window_count = std::stoi(argv[i + 1]);
    else if (flag == "--fullscreen")
      fullscreen = std::stoi(argv[i + 1]);
  }
  FILE* log = log_path.empty() ? stdout : std::fopen(log_path.c_str(), "a");
  if (log == nullptr) return 2;
  std::setvbuf(log, nullptr, _IOLBF, 0);

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 3;
  std::vector<Window> windows;
  for (int index = 1; index <= window_count; ++index) {
    Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 40 * index, 40 * index, 320, 240, 0, 0, 0xffffff);
    const std::string name = window_count > 1 ? title + " " + std::to_string(index) : title;
    XClassHint hint{};
    hint.res_name = instance.data();
    hint.res_class = wm_class.data();
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, name.c_str());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
    const long pid = static_cast<long>(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (index == fullscreen) {
      const Atom state = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
      XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&state), 1);
    }
    XWMHints wm_hints{};
    wm_hints.flags = InputHint;
    wm_hints.input = True;
    XSetWMHints(display, window, &wm_hints);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display, window);
    windows.push_back(window);
  }
  XFlush(display);

  // A window manager that has only just taken the screen can drop a map request made in that
  // moment; ask again until every window is shown.
  std::size_t mapped = 0;
  while (true) {
    if (mapped < windows.size() && XPending(display) == 0) {
      pollfd connection{ConnectionNumber(display), POLLIN, 0};
      if (::poll(&connection, 1, 1000) == 0) {
        for (Window window : windows) {
          XWindowAttributes attributes{};
          XGetWindowAttributes(display, window, &attributes);
          if (attributes.map_state == IsUnmapped) {
            XUnmapWindow(display, window);
            XMapWindow(display, window);
          }
        }
        XFlush(display);
      }
      continue;
    }
    XEvent event{};
    XNextEvent(display, &event);
    if (event.type == MapNotify) {
      ++mapped;
      std::fprintf(log, "ready\n");
    } else if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == KeyPress || event.type == KeyRelease) {
      // The keysym a program reads: the keycode in the group the event carries (a layout such as
      // "ru,us" types b only in its second group).
      KeySym keysym = NoSymbol;
      unsigned int consumed = 0;
      XkbLookupKeySym(display, static_cast<KeyCode>(event.xkey.keycode), event.xkey.state & kGroupBits, &consumed,
                      &keysym);
      const char* name = XKeysymToString(keysym);
      std::string where;
      for (std::size_t index = 0; window_count > 1 && index < windows.size(); ++index) {
        if (windows[index] == event.xkey.window) where = " @" + std::to_string(index + 1);
      }
      std::fprintf(log, "%s %s%s%s\n", event.type == KeyPress ? "press" : "release", name != nullptr ? name : "?",
                   modifier_text(event.xkey.state).c_str(), where.c_str());
    }
  }
}
