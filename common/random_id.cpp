#include "common/random_id.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <unistd.h>

namespace cuevane {

std::string random_hex_id(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  // getentropy gives at most 256 bytes a call.
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t chunk = std::min<std::size_t>(bytes - done, 256);
    if (::getentropy(random.data() + done, chunk) != 0) {
      // getentropy only fails for bad arguments or a missing syscall; random_device still reads
      // the kernel source on the systems we ship for.
      std::random_device device;
      for (std::size_t i = done; i < bytes; ++i) random[i] = static_cast<std::uint8_t>(device());
      break;
    }
    done += chunk;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * bytes);
  for (auto b : random) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

}  // namespace cuevane
