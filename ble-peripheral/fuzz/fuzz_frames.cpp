// libFuzzer: command-frame decoding never crashes, and whatever it accepts can be answered.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ble-peripheral/frames.h"
#include "common/utf8.h"

using namespace cuevane::ble;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> value(data, size);
  auto decoded = decodeCommandFrame(value);
  if (const auto* frame = std::get_if<CommandFrame>(&decoded)) {
    // An accepted frame is short, UTF-8, and its id always fits an acknowledgement.
    if (size > frameMaxBytes || !cuevane::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size)))
      std::abort();
    if (frame->commandId.empty() || frame->commandId.size() > commandIdMaxBytes) std::abort();
    if (!encodeAckFrame(frame->protocolVersion, frame->commandId, "executed", std::nullopt)) std::abort();
  }
  // The encoder must only refuse by size.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ack = encodeAckFrame(size % 3, text, text, std::nullopt);
  if (ack.has_value() != (text.size() + 8 <= frameMaxBytes)) std::abort();
  return 0;
}
