#include "dispatch/wayland/sway_tree.h"

#include <algorithm>
#include <cstdint>

namespace cuevane::dispatch::wayland {
namespace {

// Members read without nlohmann's throwing accessors: a member of the wrong type reads as absent.
std::string text_member(const nlohmann::json& node, const char* key) {
  auto found = node.find(key);
  return found != node.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::int64_t integer_member(const nlohmann::json& node, const char* key) {
  auto found = node.find(key);
  return found != node.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

bool true_member(const nlohmann::json& node, const char* key) {
  auto found = node.find(key);
  return found != node.end() && found->is_boolean() && found->get<bool>();
}

// A view (an application's window) carries its process; split containers and workspaces do not.
bool is_view(const nlohmann::json& node) {
  auto pid = node.find("pid");
  return pid != node.end() && pid->is_number_integer();
}

std::vector<const nlohmann::json*> children(const nlohmann::json& node) {
  std::vector<const nlohmann::json*> all;
  for (const char* key : {"nodes", "floating_nodes"}) {
    auto list = node.find(key);
    if (list == node.end() || !list->is_array()) continue;
    for (const nlohmann::json& child : *list) {
      if (child.is_object()) all.push_back(&child);
    }
  }
  // "focus" lists the children's ids, the most recently focused first; the rest keep their order.
  std::vector<std::int64_t> order;
  if (auto focus = node.find("focus"); focus != node.end() && focus->is_array()) {
    for (const nlohmann::json& id : *focus) {
      if (id.is_number_integer()) order.push_back(id.get<std::int64_t>());
    }
  }
  const auto rank = [&](const nlohmann::json* child) {
    const std::int64_t id = integer_member(*child, "id");
    auto at = std::find(order.begin(), order.end(), id);
    return static_cast<std::size_t>(at - order.begin());
  };
  std::stable_sort(all.begin(), all.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });
  return all;
}

CompositorWindow window_of(const nlohmann::json& node, int focus_rank) {
  CompositorWindow window;
  window.id = integer_member(node, "id");
  const std::int64_t pid = integer_member(node, "pid");
  window.pid = pid > 0 && pid <= INT32_MAX ? static_cast<std::int32_t>(pid) : 0;
  window.focused = true_member(node, "focused");
  window.focus_rank = focus_rank;
  window.facts.wm_class = text_member(node, "app_id");
  if (auto properties = node.find("window_properties"); properties != node.end() && properties->is_object()) {
    window.facts.wm_class = text_member(*properties, "class");
    window.facts.wm_instance = text_member(*properties, "instance");
  }
  window.facts.title = text_member(node, "name");
  // 1: full screen on its workspace, 2: across every output.
  window.facts.fullscreen = integer_member(node, "fullscreen_mode") != 0;
  return window;
}

// Depth first along each node's focus order, so views come out most recently focused first.
void collect(const nlohmann::json& node, std::vector<CompositorWindow>& windows, int depth) {
  if (depth > 64) return;  // Sway's trees are shallow; a deeper one is no tree of Sway's
  if (is_view(node)) windows.push_back(window_of(node, static_cast<int>(windows.size())));
  for (const nlohmann::json* child : children(node)) collect(*child, windows, depth + 1);
}

}  // namespace

std::vector<CompositorWindow> windows_of_sway_tree(const nlohmann::json& tree) {
  std::vector<CompositorWindow> windows;
  if (tree.is_object()) collect(tree, windows, 0);
  std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return windows;
}

std::string sway_focus_command(std::int64_t id) { return "[con_id=" + std::to_string(id) + "] focus"; }

bool sway_commands_succeeded(const nlohmann::json& reply) {
  if (!reply.is_array() || reply.empty()) return false;
  return std::all_of(reply.begin(), reply.end(), [](const nlohmann::json& outcome) {
    return outcome.is_object() && true_member(outcome, "success");
  });
}

}  // namespace cuevane::dispatch::wayland
