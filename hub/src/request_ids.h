// Source of request ids: unguessable, so a stale or forged result from the page cannot be
// matched to another command by luck.
#pragma once

#include <string>

namespace cuevane::hub {

class RequestIdSource {
 public:
  virtual ~RequestIdSource() = default;
  virtual std::string next() = 0;
};

// 128 bits from the operating system's random source, as 32 lower-case hex digits.
class RandomRequestIds final : public RequestIdSource {
 public:
  std::string next() override;
};

}  // namespace cuevane::hub
