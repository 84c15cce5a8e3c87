#include "protocol/commands.h"

#include <algorithm>

#include "protocol/error_codes.h"

namespace cuevane::protocol {
namespace {

std::string word_key(std::string_view word) {
  std::string key;
  key.reserve(word.size());
  for (char c : word) {
    if (c == ' ' || c == '-') {
      key += '_';
    } else {
      key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return key;
}

// Version 1 commands travel under every version; the later ones only under their own.
bool carried_at(const Command& command, int frame_version) {
  return command.first_frame_version == 1 || frame_version == command.first_frame_version;
}

}  // namespace

const Command* command_by_token(std::string_view token) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.token == token; });
  return it == kCommands.end() ? nullptr : &*it;
}

bool is_watch_command(std::string_view token) {
  const Command* command = command_by_token(token);
  return command != nullptr && !command->frame_code.empty();
}

const Command* command_by_frame_code(std::string_view code, int frame_version) {
  if (code.empty()) return nullptr;
  for (const Command& command : kCommands) {
    if (command.frame_code == code && carried_at(command, frame_version)) return &command;
  }
  return nullptr;
}

std::optional<std::string_view> command_from_word(std::string_view word) {
  const std::string key = word_key(word);
  if (key.empty()) return std::nullopt;
  for (const Command& command : kCommands) {
    bool short_word = std::any_of(command.short_words.begin(), command.short_words.end(),
                                  [&](std::string_view w) { return !w.empty() && key == w; });
    if (short_word || key == word_key(command.token) || key == word_key(command.label) ||
        (!command.frame_code.empty() && key == word_key(command.frame_code))) {
      return command.token;
    }
  }
  return std::nullopt;
}

std::optional<std::string> watch_command_from_word(std::string_view word) {
  std::optional<std::string_view> token = command_from_word(word);
  if (!token || !is_watch_command(*token)) return std::nullopt;
  return std::string(*token);
}

bool valid_command_id(std::string_view id) {
  if (id.empty() || id.size() > kCommandIdMaxBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

bool command_allowed(int frame_version, std::string_view token) {
  const Command* command = command_by_token(token);
  return command != nullptr && !command->frame_code.empty() && carried_at(*command, frame_version);
}

std::string_view ack_result_code(int frame_version, std::string_view status,
                                 const std::optional<std::string>& error_code) {
  if (status == kExecuted) return "E";
  if (frame_version == 2 && error_code && *error_code == kPresentationEnded.name) return "X";
  return "D";
}

}  // namespace cuevane::protocol
