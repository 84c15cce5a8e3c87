#include "ble-peripheral/frames.h"

#include <algorithm>

#include "common/utf8.h"

namespace cuevane::ble {

namespace {

struct CommandCode {
  std::string_view code;
  std::string_view command;
  bool protocol2Only;
};

constexpr CommandCode commandCodes[] = {
    {"N", "NEXT_SLIDE", false},        {"P", "PREVIOUS_SLIDE", false},     {"X", "END_PRESENTATION", false},
    {"S", "START_PRESENTATION", true}, {"B", "TOGGLE_BLACK_SCREEN", true},
};

bool isCommandIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

}  // namespace

DecodedFrame decodeCommandFrame(std::span<const std::uint8_t> value) {
  if (value.empty()) return frame_errors::empty;
  if (value.size() > frameMaxBytes) return frame_errors::tooLarge;
  std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (!is_valid_utf8(text)) return frame_errors::notUtf8;

  auto fields = splitFields(text);
  if (fields.size() != 4 || (fields[0] != "PP1" && fields[0] != "CV2") || fields[1] != "C")
    return frame_errors::malformed;
  int protocolVersion = fields[0] == "CV2" ? 2 : 1;

  std::string_view commandId = fields[2];
  if (commandId.empty() || commandId.size() > commandIdMaxBytes ||
      !std::all_of(commandId.begin(), commandId.end(), isCommandIdChar))
    return frame_errors::invalidCommandId;

  for (const auto& entry : commandCodes) {
    if (entry.code == fields[3] && (!entry.protocol2Only || protocolVersion == 2))
      return CommandFrame{protocolVersion, std::string(commandId), entry.command};
  }
  return frame_errors::unknownCommand;
}

std::optional<Bytes> encodeAckFrame(std::int64_t protocolVersion, std::string_view commandId, std::string_view status,
                                    const std::optional<std::string>& errorCode) {
  std::string_view result = "D";
  if (status == "executed")
    result = "E";
  else if (protocolVersion == 2 && errorCode && *errorCode == "PRESENTATION_ENDED")
    result = "X";
  std::string frame = protocolVersion == 2 ? "CV2" : "PP1";
  frame += "|A|";
  frame += commandId;
  frame += '|';
  frame += result;
  if (frame.size() > frameMaxBytes) return std::nullopt;
  return Bytes(frame.begin(), frame.end());
}

}  // namespace cuevane::ble
