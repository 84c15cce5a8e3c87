// A tiny X client that stands in for an application: one window with the WM_CLASS, title and
// _NET_WM_PID we ask for, and a log of every key event it receives, one line each:
//   "press Return +control+shift"   (event, keysym, modifier state before the event)
// "ready" is logged once the window is mapped. Used by the backend and tool tests.
//   x11_key_recorder --log FILE [--class CLASS] [--instance NAME] [--title TITLE]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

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
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--log") log_path = argv[i + 1];
    else if (flag == "--class") wm_class = argv[i + 1];
    else if (flag == "--instance") instance = argv[i + 1];
    else if (flag == "--title") title = argv[i + 1];
  }
  FILE* log = log_path.empty() ? stdout : std::fopen(log_path.c_str(), "a");
  if (log == nullptr) return 2;
  std::setvbuf(log, nullptr, _IOLBF, 0);

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 3;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 240, 0, 0, 0xffffff);
  XClassHint hint{};
  hint.res_name = instance.data();
  hint.res_class = wm_class.data();
  XSetClassHint(display, window, &hint);
  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XWMHints wm_hints{};
  wm_hints.flags = InputHint;
  wm_hints.input = True;
  XSetWMHints(display, window, &wm_hints);
  XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(display, window);
  XFlush(display);

  while (true) {
    XEvent event{};
    XNextEvent(display, &event);
    if (event.type == MapNotify) {
      std::fprintf(log, "ready\n");
    } else if (event.type == KeyPress || event.type == KeyRelease) {
      const KeySym keysym = XLookupKeysym(&event.xkey, 0);
      const char* name = XKeysymToString(keysym);
      std::fprintf(log, "%s %s%s\n", event.type == KeyPress ? "press" : "release", name != nullptr ? name : "?",
                   modifier_text(event.xkey.state).c_str());
    }
  }
}
