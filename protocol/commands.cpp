#include "protocol/commands.h"

#include <algorithm>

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
    if (command.frame_code == code && frame_version >= command.first_frame_version) return &command;
  }
  return nullptr;
}

std::optional<std::string> watch_command_from_word(std::string_view word) {
  const std::string key = word_key(word);
  if (key.empty()) return std::nullopt;
  for (const Command& command : kCommands) {
    if (command.frame_code.empty()) continue;
    bool short_word = std::any_of(command.short_words.begin(), command.short_words.end(),
                                  [&](std::string_view w) { return !w.empty() && key == w; });
    if (short_word || key == word_key(command.token) || key == word_key(command.label) ||
        key == word_key(command.frame_code)) {
      return std::string(command.token);
    }
  }
  return std::nullopt;
}

}  // namespace cuevane::protocol
