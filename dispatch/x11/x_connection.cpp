#include "dispatch/x11/x_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "dispatch/linux_desktop/process_name.h"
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
// Held while a keycode is lent to a keysym the map lacks, so two posts never lend it at once.
std::mutex g_borrowed_key_mutex;
// How long a lent keycode keeps its keysym after the key: Chromium, for one, needs a good part of
// this to read the changed map.
constexpr std::chrono::milliseconds kBorrowedKeyHold{300};

// Modifiers down, the key down and up, modifiers up in reverse order. The caller holds
// g_shared_lists_mutex.
void type_chord(Display* display, KeyCode key, const std::vector<KeyCode>& held) {
  for (KeyCode code : held) XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  for (auto code = held.rbegin(); code != held.rend(); ++code) XTestFakeKeyEvent(display, *code, False, CurrentTime);
}

// Windows raised over others lately, and when.
struct RecentRaises {
  std::mutex mutex;
  std::map<WindowId, std::chrono::steady_clock::time_point> when;
};
RecentRaises& recent_raises() {
  static auto* raises = new RecentRaises;
  return *raises;
}
constexpr std::chrono::seconds kRaiseMemory{5};

void note_raised(WindowId window) {
  RecentRaises& raises = recent_raises();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(raises.mutex);
  std::erase_if(raises.when, [&](const auto& entry) { return now - entry.second > kRaiseMemory; });
  raises.when[window] = now;
}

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

int errors_seen(Display* display) {
  std::lock_guard lock(g_error_mutex);
  return g_records[display].errors;
}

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

std::vector<XConnection::PropertyValue> XConnection::read_properties(const std::vector<PropertyRead>& reads) {
  // Atoms first: Xlib keeps them once asked, and asking between the reads would split the flight.
  std::vector<xcb_atom_t> atoms;
  atoms.reserve(reads.size());
  for (const PropertyRead& read : reads) atoms.push_back(static_cast<xcb_atom_t>(atom(read.name)));
  xcb_connection_t* connection = XGetXCBConnection(display_);
  std::vector<xcb_get_property_cookie_t> cookies;
  cookies.reserve(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    cookies.push_back(xcb_get_property(connection, 0, static_cast<xcb_window_t>(reads[i].window), atoms[i],
                                       static_cast<xcb_atom_t>(reads[i].type), 0, reads[i].max_words));
  }
  std::vector<PropertyValue> values(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookies[i], &error);
    free(error);  // a window that went away meanwhile: the property reads as absent
    if (reply == nullptr) continue;
    // A property of another type than asked for comes back without its value, as with Xlib.
    const bool wanted_type = reads[i].type == AnyPropertyType || reply->type == reads[i].type;
    if (reply->type != XCB_NONE && wanted_type) {
      const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
      values[i].present = true;
      values[i].format = reply->format;
      values[i].bytes.assign(data, data + xcb_get_property_value_length(reply));
    }
    free(reply);
  }
  return values;
}

std::vector<unsigned long> XConnection::PropertyValue::words() const {
  std::vector<unsigned long> values;
  if (!present || format != 32) return values;
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + at, 4);
    values.push_back(word);
  }
  return values;
}

std::optional<unsigned long> XConnection::PropertyValue::first_word() const {
  auto values = words();
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::optional<std::string> XConnection::PropertyValue::text() const {
  if (!present || format != 8) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

std::vector<XConnection::PropertyValue> XConnection::read_with_manager_check(std::vector<PropertyRead> reads,
                                                                             bool& managed) {
  const std::size_t asked = reads.size();
  reads.push_back({root_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1});
  // The check window seen last time is checked in the same flight; a new one costs one more.
  if (wm_check_) reads.push_back({*wm_check_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1});
  std::vector<PropertyValue> values = read_properties(reads);
  const std::optional<unsigned long> check = values[asked].first_word();
  managed = false;
  if (check && *check != None) {
    // The check window must point at itself, or the property is left over from a dead manager.
    std::optional<unsigned long> self;
    if (wm_check_ && *wm_check_ == *check) {
      self = values[asked + 1].first_word();
    } else {
      self = read_properties({{*check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1}})[0].first_word();
    }
    managed = self == check;
  }
  wm_check_ = managed ? check : std::nullopt;
  values.resize(asked);
  return values;
}

bool XConnection::has_ewmh_manager() {
  bool managed = false;
  read_with_manager_check({}, managed);
  return managed;
}

std::vector<WindowId> XConnection::client_windows() {
  bool managed = false;
  auto lists = read_with_manager_check(
      {{root_, "_NET_CLIENT_LIST_STACKING", XA_WINDOW, 65536}, {root_, "_NET_CLIENT_LIST", XA_WINDOW, 65536}}, managed);
  if (managed) {
    std::vector<unsigned long> stacking = lists[0].words();
    if (!stacking.empty()) return stacking;
    return lists[1].words();
  }
  // No manager: top-level windows are the root's children, already bottom-most first.
  std::vector<WindowId> windows;
  Window root_return = None;
  Window parent_return = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display_, root_, &root_return, &parent_return, &children, &count) == 0) return windows;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
    XClassHint hint{};
    if (XGetClassHint(display_, children[i], &hint) != 0) {
      XFree(hint.res_name);
      XFree(hint.res_class);
      windows.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return windows;
}

std::optional<WindowId> XConnection::active_window() {
  bool managed = false;
  auto root = read_with_manager_check(
      {{root_, "_NET_ACTIVE_WINDOW", XA_WINDOW, 1}, {root_, "_NET_CLIENT_LIST", XA_WINDOW, 65536}}, managed);
  return managed ? managed_active_window(root[0], root[1]) : focus_window();
}

std::optional<WindowId> XConnection::managed_active_window(const PropertyValue& active_property,
                                                           const PropertyValue& clients_property) {
  const std::optional<unsigned long> active = active_property.first_word();
  if (!active || *active == None) return std::nullopt;
  // Openbox leaves the last closed window in the property when no window is left to focus.
  std::vector<unsigned long> clients = clients_property.words();
  if (std::find(clients.begin(), clients.end(), *active) == clients.end()) return std::nullopt;
  return *active;
}

std::optional<WindowId> XConnection::focus_window() {
  Window focus = None;
  int revert_to = 0;
  XGetInputFocus(display_, &focus, &revert_to);
  if (focus == None || focus == PointerRoot || focus == root_) return std::nullopt;
  // The focus may sit on a child of the application's window; climb to the root's child.
  for (int depth = 0; depth < 64; ++depth) {
    Window root_return = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, focus, &root_return, &parent, &children, &count) == 0) return std::nullopt;
    if (children != nullptr) XFree(children);
    if (parent == root_ || parent == None) return focus;
    focus = parent;
  }
  return std::nullopt;
}

std::optional<WindowFacts> XConnection::active_window_facts() {
  // The active window is most often the one asked about last time: its facts travel in the same
  // flight as the question which window is active, and only a change of window costs another.
  std::vector<PropertyRead> reads{{root_, "_NET_ACTIVE_WINDOW", XA_WINDOW, 1},
                                  {root_, "_NET_CLIENT_LIST", XA_WINDOW, 65536}};
  const std::optional<WindowId> guess = last_active_;
  if (guess) add_info_reads(reads, *guess);
  bool managed = false;
  auto values = read_with_manager_check(std::move(reads), managed);
  const std::optional<WindowId> active = managed ? managed_active_window(values[0], values[1]) : focus_window();
  last_active_ = active;
  if (!active) return std::nullopt;
  if (managed && guess == active) return info_from(&values[2]).facts;
  return window_facts(*active);
}

namespace {

std::optional<std::int32_t> pid_of(const std::optional<unsigned long>& value) {
  if (!value || *value == 0 || *value > 0x7fffffffUL) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

}  // namespace

std::optional<std::int32_t> XConnection::window_pid(WindowId window) {
  return pid_of(read_properties({{window, "_NET_WM_PID", XA_CARDINAL, 1}})[0].first_word());
}

// Per window, in this order: WM_CLASS, _NET_WM_PID, _NET_WM_STATE, _NET_WM_NAME, WM_NAME.
constexpr std::size_t kInfoReads = 5;

void XConnection::add_info_reads(std::vector<PropertyRead>& reads, WindowId window) {
  reads.push_back({window, "WM_CLASS", XA_STRING, 4096});
  reads.push_back({window, "_NET_WM_PID", XA_CARDINAL, 1});
  reads.push_back({window, "_NET_WM_STATE", XA_ATOM, 1024});
  reads.push_back({window, "_NET_WM_NAME", atom("UTF8_STRING"), 4096});
  reads.push_back({window, "WM_NAME", AnyPropertyType, 4096});
}

WindowInfo XConnection::info_from(const PropertyValue* value) {
  WindowInfo info;
  if (auto names = value[0].text()) {
    // WM_CLASS holds the instance and the class, each ended by a NUL.
    const std::size_t end = names->find('\0');
    info.facts.wm_instance = names->substr(0, end);
    if (end != std::string::npos) {
      const std::string rest = names->substr(end + 1);
      info.facts.wm_class = rest.substr(0, rest.find('\0'));
    }
  }
  info.pid = pid_of(value[1].first_word());
  const unsigned long fullscreen = atom("_NET_WM_STATE_FULLSCREEN");
  for (unsigned long state : value[2].words()) info.facts.fullscreen = info.facts.fullscreen || state == fullscreen;
  if (auto title = value[3].text()) {
    info.facts.title = *title;
  } else if (auto legacy = value[4].text()) {
    info.facts.title = *legacy;
  }
  // Most windows are known by their class alone; the file read is for the others.
  if (info.pid && linux_desktop::needs_process_name(info.facts)) {
    info.facts.process_name = linux_desktop::read_process_name(*info.pid);
  }
  return info;
}

std::vector<WindowInfo> XConnection::window_infos(const std::vector<WindowId>& windows) {
  // Everything about every window in one flight: a busy server answers a batch about as fast as
  // a single request.
  std::vector<PropertyRead> reads;
  reads.reserve(windows.size() * kInfoReads);
  for (WindowId window : windows) add_info_reads(reads, window);
  const std::vector<PropertyValue> values = read_properties(reads);
  std::vector<WindowInfo> infos;
  infos.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) infos.push_back(info_from(&values[i * kInfoReads]));
  return infos;
}

WindowFacts XConnection::window_facts(WindowId window) { return window_infos({window})[0].facts; }

std::unique_lock<std::mutex> XConnection::lock_extension_lists() {
  return std::unique_lock<std::mutex>(g_shared_lists_mutex);
}

bool XConnection::take_recent_raise(WindowId window, std::chrono::milliseconds within) {
  RecentRaises& raises = recent_raises();
  std::lock_guard lock(raises.mutex);
  auto it = raises.when.find(window);
  if (it == raises.when.end()) return false;
  const bool recent = std::chrono::steady_clock::now() - it->second <= within;
  raises.when.erase(it);
  return recent;
}

bool XConnection::request_activation(WindowId window) {
  const std::optional<WindowId> active = active_window();
  if (active != window) note_raised(window);
  if (has_ewmh_manager()) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.serial = 0;
    event.xclient.send_event = True;
    event.xclient.display = display_;
    event.xclient.window = window;
    event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source: a pager, which managers obey without focus-stealing checks
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = static_cast<long>(active.value_or(None));
    Status sent = XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display_, False);
    return sent != 0;
  }
  const int errors_before = errors_seen(display_);
  XRaiseWindow(display_, window);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
  return errors_seen(display_) == errors_before;
}

bool XConnection::wait_until_active(WindowId window, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  // The manager announces every change of the active window as a property change on the root.
  // Selected before the first read, so a change after that read always wakes the wait.
  XSelectInput(display_, root_, PropertyChangeMask);
  bool active = false;
  for (;;) {
    drop_queued_events();
    if (active_window() == window) {
      active = true;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // The reads above may have taken in a change along with their replies (into Xlib's or XCB's
    // queue, where the socket no longer shows it).
    if (XEventsQueued(display_, QueuedAfterReading) > 0) continue;
    // Without a manager nothing is announced (focus was set synchronously anyway): look again now and then.
    pollfd socket{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&socket, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 20)));
  }
  XSelectInput(display_, root_, NoEventMask);
  XSync(display_, False);
  drop_queued_events();
  return active;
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

bool XConnection::post_key_pair(unsigned long keysym, const std::vector<unsigned long>& modifiers) {
  if (!has_xtest()) return false;
  const std::vector<KeyGroups>* keys = keyboard_keys();
  std::optional<KeyboardGroups> groups;
  if (keys) groups = read_xkb_groups(display_);
  if (!groups) return post_core_key_pair(keysym, modifiers);

  std::optional<KeyPlacement> key = place_keysym(*keys, keysym, groups->active);
  std::optional<unsigned> borrowed;
  if (!key) {
    // No group of any key types it: lend it a keycode that types nothing.
    borrowed = spare_keycode(*keys);
    if (!borrowed) return false;
    key = KeyPlacement{*borrowed, std::nullopt};
  }
  const int chord_group = key->group.value_or(groups->active);
  std::vector<KeyCode> held;
  for (unsigned long modifier : modifiers) {
    std::optional<KeyPlacement> at = place_keysym(*keys, modifier, chord_group);
    if (!at || at->group) return false;
    held.push_back(static_cast<KeyCode>(at->keycode));
  }

  // One borrowed keycode at a time, from its binding until the map is whole again.
  std::unique_lock borrowing(g_borrowed_key_mutex, std::defer_lock);
  if (borrowed) {
    borrowing.lock();
    bind_keycode(display_, *borrowed, keysym);
    XSync(display_, False);
  }
  {
    std::lock_guard lock(g_shared_lists_mutex);
    // The server reads each event with the group in force when it arrives: lock the key's group
    // for the chord only, then give the user theirs back.
    if (key->group) lock_xkb_group(display_, *key->group);
    type_chord(display_, static_cast<KeyCode>(key->keycode), held);
    if (key->group) lock_xkb_group(display_, groups->locked);
    XSync(display_, False);
  }
  if (borrowed) {
    // Programs read the changed map only when they next need it, maybe after the key: taking the
    // binding away at once would leave them a key that types nothing.
    std::this_thread::sleep_for(kBorrowedKeyHold);
    bind_keycode(display_, *borrowed, 0);
    XSync(display_, False);
  }
  return true;
}

bool XConnection::post_core_key_pair(unsigned long keysym, const std::vector<unsigned long>& modifiers) {
  const KeyCode key = XKeysymToKeycode(display_, keysym);
  if (key == 0) return false;
  std::vector<KeyCode> held;
  for (unsigned long modifier : modifiers) {
    const KeyCode code = XKeysymToKeycode(display_, modifier);
    if (code == 0) return false;
    held.push_back(code);
  }
  std::lock_guard lock(g_shared_lists_mutex);
  type_chord(display_, key, held);
  XSync(display_, False);
  return true;
}

}  // namespace cuevane::dispatch::x11
