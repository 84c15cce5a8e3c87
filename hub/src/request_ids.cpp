#include "hub/src/request_ids.h"

#include <array>
#include <cstdint>
#include <random>

#include <unistd.h>

namespace cuevane::hub {

std::string RandomRequestIds::next() {
  std::array<std::uint8_t, 16> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    // getentropy only fails for bad arguments or a missing syscall; random_device still reads the
    // kernel source on the systems we ship for.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (auto b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

}  // namespace cuevane::hub
