// What a desktop service that ended unexpectedly leaves for the one the host starts after it: the
// connection mode in force and the relay session to take up again, so the watch need not pair
// anew. It holds the relay's resume token, a secret: the store keeps it where only the user can
// read it, and it is never logged.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "hub/src/watch_transport.h"

namespace cuevane::hub {

struct ResumePoint {
  std::optional<Transport> mode;  // none: stopped
  std::optional<SessionResume> relay;
  bool operator==(const ResumePoint&) const = default;
};

// The stored form: one JSON object. Reading refuses anything but the written form.
std::string resume_point_text(const ResumePoint& point);
Result<ResumePoint> parse_resume_point(std::string_view text);

// Where the resume point is kept. Hub thread only.
class ResumeStore {
 public:
  virtual ~ResumeStore() = default;
  virtual std::optional<ResumePoint> load() = 0;
  virtual void save(const ResumePoint& point) = 0;
  virtual void clear() = 0;
};

}  // namespace cuevane::hub
