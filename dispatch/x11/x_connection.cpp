#include "dispatch/x11/x_connection.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "dispatch/x11/xkb_keyboard.h"

namespace cuevane::dispatch::x11 {
namespace {

// Xlib's default error handler ends the process; a window that closes between our listing and
// our next request must only make that one lookup fail. The handler is process-wide, so errors
// on connections that are not ours (the host's GTK display) go to whichever handler came before.
struct ConnectionRecord {
  int errors = 0;     // protocol errors seen
  bool lost = false;  // the server went away (an I/O error)
};
std::mutex g_error_mutex;
std::map<Display*, ConnectionRecord> g_records;  // our open connections
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::once_flag g_handler_once;
// Opening, closing and every XTest call walk process-wide lists (libXext keeps one record per
// display per extension, freed by XCloseDisplay) that are not safe against a concurrent close,
// even with XInitThreads. Those calls take this lock; plain requests on a connection do not.
std::mutex g_shared_lists_mutex;
int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_error_mutex);
    auto ours = g_records.find(display);
    if (ours != g_records.end()) {
      ++ours->second.errors;
      return 0;
    }
    previous = g_previous_handler;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

// A lost server must not end the host: Xlib's own handler for a lost connection prints and exits
// the process, so ours answers for our connections and leaves the others to the handler before
// (GTK's, for the host's display). When it returns, Xlib marks the connection dead and every later
// request on it fails quickly, which our lookups read as "none"; the connection is then closed
// rather than cached.
int on_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_error_mutex);
    auto ours = g_records.find(display);
    if (ours != g_records.end()) {
      ours->second.lost = true;
      return 0;
    }
    previous = g_previous_io_handler;
  }
  return previous != nullptr ? previous(display) : 0;
}

// Called after on_io_error; Xlib's default would end the process here.
void on_io_error_exit(Display*, void*) {}

// Connections between calls. Never destroyed: connections still idle at exit go with the process.
struct IdleConnections {
  std::mutex mutex;
  std::vector<XConnection*> connections;
};
IdleConnections& idle_connections() {
  static auto* idle = new IdleConnections;
  return *idle;
}
// Enough for the threads that use the backend at once (the UI thread and a dispatch or two).
constexpr std::size_t kMaxIdleConnections = 4;

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

}  // namespace

XConnection::Handle XConnection::open() {
  const std::string name = display_name();
  for (;;) {
    XConnection* cached = nullptr;
    std::vector<XConnection*> stale;
    {
      IdleConnections& idle = idle_connections();
      std::lock_guard lock(idle.mutex);
      // A changed $DISPLAY makes every cached connection useless.
      auto other = std::stable_partition(idle.connections.begin(), idle.connections.end(),
                                         [&](XConnection* c) { return c->display_name_ == name; });
      stale.assign(other, idle.connections.end());
      idle.connections.erase(other, idle.connections.end());
      if (!idle.connections.empty()) {
        cached = idle.connections.back();
        idle.connections.pop_back();
      }
    }
    for (XConnection* c : stale) delete c;
    if (cached == nullptr) break;
    if (cached->reusable()) return Handle(cached);
    delete cached;
  }
  std::call_once(g_handler_once, [] {
    // Per-connection use from several threads still shares Xlib's global state (extension
    // records, the error handler): let Xlib lock it. A no-op when the process already did.
    XInitThreads();
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
    std::lock_guard lock(g_error_mutex);
    g_previous_handler = previous;
    g_previous_io_handler = previous_io;
  });
  Display* display = nullptr;
  {
    std::lock_guard lock(g_shared_lists_mutex);
    display = XOpenDisplay(nullptr);
  }
  if (display == nullptr) return nullptr;
  {
    std::lock_guard lock(g_error_mutex);
    g_records[display] = {};
  }
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  return Handle(new XConnection(display, name));
}

void XConnection::GiveBack::operator()(XConnection* connection) const {
  if (connection == nullptr) return;
  if (connection->reusable()) {
    IdleConnections& idle = idle_connections();
    std::lock_guard lock(idle.mutex);
    if (idle.connections.size() < kMaxIdleConnections) {
      idle.connections.push_back(connection);
      return;
    }
  }
  delete connection;
}

XConnection::XConnection(Display* display, std::string display_name)
    : display_(display), root_(DefaultRootWindow(display)), display_name_(std::move(display_name)) {}

bool XConnection::lost() const {
  {
    std::lock_guard lock(g_error_mutex);
    auto ours = g_records.find(display_);
    if (ours == g_records.end() || ours->second.lost) return true;
  }
  return xcb_connection_has_error(XGetXCBConnection(display_)) != 0;
}

int XConnection::errors_seen() const {
  std::lock_guard lock(g_error_mutex);
  auto ours = g_records.find(display_);
  return ours != g_records.end() ? ours->second.errors : 0;
}

bool XConnection::reusable() {
  if (lost()) return false;
  // Anything from the server between calls (a keyboard mapping change that Xlib's cached keymap
  // would miss, the socket closing) retires the connection: a new one starts from a clean state.
  // Events may wait in Xlib's queue, in XCB's (read with a reply) or on the socket.
  if (XEventsQueued(display_, QueuedAfterReading) > 0 || lost()) return false;
  pollfd socket{ConnectionNumber(display_), POLLIN, 0};
  return ::poll(&socket, 1, 0) == 0;
}

void XConnection::drop_queued_events() {
  XEvent event;
  while (XEventsQueued(display_, QueuedAfterReading) > 0) {
    XNextEvent(display_, &event);
    note_dropped_event(event.type);
  }
}

XConnection::~XConnection() {
  {
    std::lock_guard lock(g_shared_lists_mutex);
    XCloseDisplay(display_);
  }
  std::lock_guard lock(g_error_mutex);
  g_records.erase(display_);
}

unsigned long XConnection::atom(const char* name) { return XInternAtom(display_, name, False); }

std::unique_lock<std::mutex> XConnection::lock_extension_lists() {
  return std::unique_lock<std::mutex>(g_shared_lists_mutex);
}

bool XConnection::has_xtest() {
  if (xtest_) return *xtest_;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  std::lock_guard lock(g_shared_lists_mutex);
  xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) != 0;
  return *xtest_;
}

bool XConnection::has_xkb() {
  if (!xkb_asked_) {
    xkb_event_ = xkb_event_base(display_);
    xkb_asked_ = true;
  }
  return xkb_event_.has_value();
}

void XConnection::note_dropped_event(int type) {
  if (type == MappingNotify || (xkb_event_ && type == *xkb_event_)) keys_.reset();
}

const std::vector<KeyGroups>* XConnection::keyboard_keys() {
  if (!keys_ && has_xkb()) keys_ = read_xkb_keys(display_);
  return keys_ ? &*keys_ : nullptr;
}

}  // namespace cuevane::dispatch::x11
