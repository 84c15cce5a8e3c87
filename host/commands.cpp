#include "host/commands.h"

#include <exception>
#include <memory>
#include <utility>

namespace cuevane::host {
namespace {

using nlohmann::json;

const std::string kDispatchTaskFailed = "Cuevane dispatch task failed to run: ";
const std::string kDesktopTaskFailed = "Cuevane could not look at the desktop: ";

std::string invalid_argument(const char* key, const std::string& command, const std::string& problem) {
  return std::string("invalid args `") + key + "` for command `" + command + "`: " + problem;
}

const json* member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

void answer(const CommandReply& reply, const Status& status) {
  if (status) {
    reply(true, nullptr);
  } else {
    reply(false, status.error().text());
  }
}

}  // namespace

Result<std::string> required_string(const json& args, const char* key, const std::string& command) {
  const json* value = member(args, key);
  if (value == nullptr) return Err{invalid_argument(key, command, std::string("missing required key ") + key)};
  if (!value->is_string()) return Err{invalid_argument(key, command, "expected a string")};
  return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const json& args, const char* key, const std::string& command) {
  const json* value = member(args, key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return Err{invalid_argument(key, command, "expected a string or null")};
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<bool>> optional_bool(const json& args, const char* key, const std::string& command) {
  const json* value = member(args, key);
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_boolean()) return Err{invalid_argument(key, command, "expected a boolean or null")};
  return std::optional<bool>(value->get<bool>());
}

CommandTable::CommandTable(DesktopActions& actions, SidecarState& sidecar, BlockingPool& pool, UiPoster post_to_ui,
                           TrayStatusSetter set_tray_status)
    : actions_(actions),
      sidecar_(sidecar),
      pool_(pool),
      post_to_ui_(std::move(post_to_ui)),
      set_tray_status_(std::move(set_tray_status)) {}

void CommandTable::handle(const std::string& name, const json& args, CommandReply reply) {
  if (name == "list_presentation_targets") {
    run_blocking(std::move(reply), kDesktopTaskFailed,
                 [&actions = actions_]() -> Result<json> { return actions.list_presentation_targets(); });
  } else if (name == "check_accessibility_permission") {
    reply(true, actions_.check_accessibility_permission());
  } else if (name == "request_accessibility_permission") {
    reply(true, actions_.request_accessibility_permission());
  } else if (name == "describe_input_permission") {
    run_blocking(std::move(reply), kDesktopTaskFailed,
                 [&actions = actions_]() -> Result<json> { return actions.describe_input_permission(); });
  } else if (name == "open_accessibility_settings") {
    answer(reply, actions_.open_accessibility_settings());
  } else if (name == "start_sidecar") {
    answer(reply, sidecar_.start());
  } else if (name == "send_sidecar_input") {
    auto input = required_string(args, "input", name);
    if (!input) return reply(false, input.error().text());
    answer(reply, sidecar_.send_input(*input));
  } else if (name == "shutdown_sidecar") {
    sidecar_.shutdown();
    reply(true, nullptr);
  } else if (name == "dispatch_slide_key") {
    dispatch_slide_key(args, std::move(reply));
  } else if (name == "set_tray_status") {
    answer(reply, set_tray_status(args));
  } else {
    reply(false, "Command " + name + " not found");
  }
}

void CommandTable::dispatch_slide_key(const json& args, CommandReply reply) {
  const std::string name = "dispatch_slide_key";
  auto command = required_string(args, "command", name);
  if (!command) return reply(false, command.error().text());
  auto target_id = optional_string(args, "targetId", name);
  if (!target_id) return reply(false, target_id.error().text());
  auto black_screen = optional_bool(args, "blackScreenActive", name);
  if (!black_screen) return reply(false, black_screen.error().text());

  run_blocking(std::move(reply), kDispatchTaskFailed,
               [&actions = actions_, command = *command, target_id = *target_id,
                black_screen = *black_screen]() -> Result<json> {
                 auto outcome = actions.dispatch_slide_key_blocking(command, target_id, black_screen);
                 if (!outcome) return Err{outcome.error()};
                 return json(outcome.value());
               });
}

void CommandTable::run_blocking(CommandReply reply, const std::string& failed, std::function<Result<json>()> work) {
  // The reply stays in one place, handed from the task to what it posts: a reply may hold the web
  // view's objects, which must be let go on the UI thread. A copy kept by the worker could be the
  // last one when the UI thread answers first, and the web engine crashed on its release there.
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  auto task = [post = post_to_ui_, shared_reply, failed, work = std::move(work)] {
    std::optional<Result<json>> outcome;
    std::string failure;
    // Nothing may escape a worker thread: an abnormal end becomes the task failure text.
    try {
      outcome.emplace(work());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    post([reply = std::exchange(*shared_reply, nullptr), outcome = std::move(outcome), failure = failed + failure] {
      if (!outcome) return reply(false, failure);
      if (*outcome) return reply(true, outcome->value());
      reply(false, outcome->error().text());
    });
  };
  auto submitted = pool_.submit(std::move(task));
  if (!submitted) (*shared_reply)(false, failed + submitted.error().text());
}

Status CommandTable::set_tray_status(const json& args) {
  const std::string name = "set_tray_status";
  auto state_text = required_string(args, "state", name);
  if (!state_text) return Err{state_text.error()};
  auto tooltip = required_string(args, "tooltip", name);
  if (!tooltip) return Err{tooltip.error()};
  auto state = parse_tray_state(*state_text);
  if (!state) return Err{state.error()};
  return set_tray_status_(*state, *tooltip);
}

}  // namespace cuevane::host
