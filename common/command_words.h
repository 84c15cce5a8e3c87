// What a person may type for a presentation command in the command-line tools: the token
// (NEXT_SLIDE), its label with spaces ("next slide"), its frame code (N, P, X, S, B) or a short
// word (next, prev, previous, start, end, black), in any case.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cuevane {

inline std::optional<std::string> presentation_command_from_word(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"n", "NEXT_SLIDE"},
      {"next", "NEXT_SLIDE"},
      {"next_slide", "NEXT_SLIDE"},
      {"p", "PREVIOUS_SLIDE"},
      {"prev", "PREVIOUS_SLIDE"},
      {"previous", "PREVIOUS_SLIDE"},
      {"previous_slide", "PREVIOUS_SLIDE"},
      {"x", "END_PRESENTATION"},
      {"end", "END_PRESENTATION"},
      {"end_presentation", "END_PRESENTATION"},
      {"s", "START_PRESENTATION"},
      {"start", "START_PRESENTATION"},
      {"start_presentation", "START_PRESENTATION"},
      {"b", "TOGGLE_BLACK_SCREEN"},
      {"black", "TOGGLE_BLACK_SCREEN"},
      {"toggle_black_screen", "TOGGLE_BLACK_SCREEN"},
  };
  // Labels are the tokens with spaces; hyphens are taken as well.
  std::string w(word);
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) {
    return c == ' ' || c == '-' ? '_' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  for (const auto& [key, command] : kWords) {
    if (w == key) return std::string(command);
  }
  return std::nullopt;
}

}  // namespace cuevane
