// The resume point on disk: resume.json in the user's state folder, mode 0600 (it holds the
// relay's resume token). Written whole to a temporary file and renamed over, so a service killed
// in the middle leaves the previous point, never half of one.
#pragma once

#include <string>

#include "hub/src/resume_point.h"

namespace cuevane::hub {

class FileResumeStore final : public ResumeStore {
 public:
  // `folder` empty: the user's state folder; nothing is kept when there is none.
  explicit FileResumeStore(std::string folder = {});

  std::optional<ResumePoint> load() override;
  void save(const ResumePoint& point) override;
  void clear() override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string last_saved_;
};

}  // namespace cuevane::hub
