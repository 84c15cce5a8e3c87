#include "dispatch/x11/x_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "dispatch/linux_desktop/process_name.h"

namespace cuevane::dispatch::x11 {
namespace {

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

}  // namespace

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
  const int errors_before = errors_seen();
  XRaiseWindow(display_, window);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
  return errors_seen() == errors_before;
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

}  // namespace cuevane::dispatch::x11
