#include "ble-peripheral/frames.h"

#include "common/utf8.h"
#include "protocol/commands.h"

namespace cuevane::ble {

namespace {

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

std::string_view frameErrorDescription(FrameError error) {
  switch (error) {
    case FrameError::empty:
      return "BLE frame is empty";
    case FrameError::tooLarge:
      return "BLE frame exceeds maximum size";
    case FrameError::notUtf8:
      return "BLE frame is not UTF-8";
    case FrameError::malformed:
      return "Malformed BLE command frame";
    case FrameError::invalidCommandId:
      return "Invalid commandId";
    case FrameError::unknownCommand:
      break;
  }
  return "Unknown BLE command";
}

DecodedFrame decodeCommandFrame(std::span<const std::uint8_t> value) {
  if (value.empty()) return FrameError::empty;
  if (value.size() > frameMaxBytes) return FrameError::tooLarge;
  std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (!is_valid_utf8(text)) return FrameError::notUtf8;

  auto fields = splitFields(text);
  if (fields.size() != 4 || (fields[0] != "PP1" && fields[0] != "CV2") || fields[1] != "C")
    return FrameError::malformed;
  int protocolVersion = fields[0] == "CV2" ? 2 : 1;

  std::string_view commandId = fields[2];
  if (!protocol::valid_command_id(commandId)) return FrameError::invalidCommandId;

  const protocol::Command* command = protocol::command_by_frame_code(fields[3], protocolVersion);
  if (command == nullptr) return FrameError::unknownCommand;
  return CommandFrame{protocolVersion, std::string(commandId), command->token};
}

std::optional<Bytes> encodeAckFrame(std::int64_t protocolVersion, std::string_view commandId, std::string_view status,
                                    const std::optional<std::string>& errorCode) {
  std::string_view result = protocol::ack_result_code(protocolVersion == 2 ? 2 : 1, status, errorCode);
  std::string frame = protocolVersion == 2 ? "CV2" : "PP1";
  frame += "|A|";
  frame += commandId;
  frame += '|';
  frame += result;
  if (frame.size() > frameMaxBytes) return std::nullopt;
  return Bytes(frame.begin(), frame.end());
}

}  // namespace cuevane::ble
