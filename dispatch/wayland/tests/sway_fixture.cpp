/*
 * Drives Sway and looks at its state for the tests, through the swaymsg and grim commands. A view
 * query fetches the whole tree anew and flattens it, so the waiting helpers simply repeat the
 * query until it gives what they want. WaylandRecorder starts the recorder process, waits for its
 * window and first log line, focuses it, and later reads the keys from the log file. Colour checks
 * take a screenshot of a single pixel.
 */
#include "sway_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace cuevane::dispatch::wayland::testing {
namespace {

// Quotes text for the shell. A single quote cannot stand inside single quotes, so it closes them,
// adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void collect(const nlohmann::json& node, std::vector<SwayView>& views) {
  // Also catches the discarded value of a failed parse, so a swaymsg that printed nothing usable
  // gives an empty list.
  if (!node.is_object()) return;
  auto pid = node.find("pid");
  if (pid != node.end() && pid->is_number_integer()) {
    SwayView view;
    view.id = node.value("id", std::int64_t{0});
    view.pid = static_cast<pid_t>(pid->get<std::int64_t>());
    // The type is checked because app_id can be null, as it is for XWayland windows; the field
    // then stays empty.
    if (node.contains("app_id") && node["app_id"].is_string()) view.app_id = node["app_id"].get<std::string>();
    if (node.contains("name") && node["name"].is_string()) view.title = node["name"].get<std::string>();
    view.focused = node.value("focused", false);
    view.fullscreen = node.value("fullscreen_mode", 0) != 0;
    views.push_back(view);
  }
  for (const char* key : {"nodes", "floating_nodes"}) {
    if (node.contains(key) && node[key].is_array()) {
      for (const nlohmann::json& child : node[key]) collect(child, views);
    }
  }
}

// The output's middle, where full-screen shows draw their slide (the headless output is 1280x720).
constexpr int kMiddleX = 640;
constexpr int kMiddleY = 360;

}  // namespace

std::vector<SwayView> sway_views() {
  std::vector<SwayView> views;
  collect(nlohmann::json::parse(shell_output("swaymsg -r -t get_tree 2>/dev/null"), nullptr, false), views);
  return views;
}

std::optional<SwayView> view_of_pid(pid_t pid) {
  for (const SwayView& view : sway_views()) {
    if (view.pid == pid) return view;
  }
  return std::nullopt;
}

std::optional<SwayView> focused_view() {
  for (const SwayView& view : sway_views()) {
    if (view.focused) return view;
  }
  return std::nullopt;
}

bool sway_command(const std::string& command) {
  const nlohmann::json reply =
      nlohmann::json::parse(shell_output("swaymsg -r " + quoted(command) + " 2>/dev/null"), nullptr, false);
  // Only the first outcome is looked at, so pass one command per call.
  return reply.is_array() && !reply.empty() && reply[0].is_object() && reply[0].value("success", false);
}

bool focus_view(std::int64_t id) {
  if (!sway_command("[con_id=" + std::to_string(id) + "] focus")) return false;
  // Success only tells that Sway took the command; the tree is polled until it shows this window
  // as the focused one.
  return wait_until([&] {
    auto focused = focused_view();
    return focused && focused->id == id;
  });
}

// The initialisers depend on the member order: the folder exists before the log path is built from
// it, and both before the process that uses them starts.
WaylandRecorder::WaylandRecorder(const std::string& app_id, const std::string& title)
    : log_(dir_.path() + "/keys.log"),
      process_({WAYLAND_KEY_RECORDER, "--log", log_, "--app-id", app_id, "--title", title}, dir_.path() + "/output") {
  // A window in the tree and a line in the log are both needed. view_ is filled in on the way, for
  // the focus call that follows.
  const bool up = wait_until(
      [&] {
        auto view = view_of_pid(pid());
        if (view) view_ = view->id;
        return view.has_value() && !lines().empty();
      },
      60s);
  if (!up || !focus_view(view_)) {
    throw std::runtime_error(
        "the Wayland key recorder did not come up; output: " + shell_output("cat " + dir_.path() + "/output") +
        "; tree: " + shell_output("swaymsg -t get_tree 2>&1 | head -c 3000"));
  }
}

// A log that does not exist yet reads as no lines, so this can be polled while the recorder
// starts.
std::vector<std::string> WaylandRecorder::lines() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> WaylandRecorder::keys() const {
  std::vector<std::string> keys;
  for (std::string& line : lines()) {
    if (line != "ready") keys.push_back(std::move(line));
  }
  return keys;
}

std::vector<std::string> WaylandRecorder::wait_for_keys(std::size_t count, std::chrono::milliseconds bound) const {
  // The result is dropped on purpose: after a timeout the caller gets the keys that did arrive and
  // can compare them. The pause gives surplus keys time to show up.
  wait_until([&] { return keys().size() >= count; }, bound);
  std::this_thread::sleep_for(200ms);
  return keys();
}

std::string screen_colour(int x, int y) {
  // A binary PPM of one pixel ends with its three colour bytes; od prints them as numbers.
  const std::string bytes = shell_output("grim -t ppm -g '" + std::to_string(x) + "," + std::to_string(y) +
                                         " 1x1' - 2>/dev/null | tail -c 3 | od -An -tu1");
  unsigned r = 0, g = 0, b = 0;
  // Fewer than three numbers means that no screenshot came; the empty string equals no colour
  // name.
  if (std::sscanf(bytes.c_str(), "%u %u %u", &r, &g, &b) != 3) return "";
  struct Named {
    unsigned r, g, b;
    const char* name;
  };
  const Named names[] = {
      {255, 0, 0, "red"}, {0, 255, 0, "lime"}, {0, 0, 255, "blue"}, {0, 0, 0, "black"}, {255, 255, 255, "white"}};
  for (const Named& named : names) {
    if (named.r == r && named.g == g && named.b == b) return named.name;
  }
  // Room for "#", six digits and the final zero. 255, 128, 0 gives #ff8000.
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", r, g, b);
  return hex;
}

bool screen_shows(const std::string& colour, std::chrono::milliseconds bound) {
  return wait_until([&] { return screen_colour(kMiddleX, kMiddleY) == colour; }, bound);
}

}  // namespace cuevane::dispatch::wayland::testing
