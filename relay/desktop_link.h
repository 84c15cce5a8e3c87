// What a session needs from the desktop connection it talks through. Implemented by the
// WebSocket connection; tests can implement it with a recorder.
#pragma once

#include <string>

namespace cuevane::relay {

class Session;

class DesktopLink {
 public:
  virtual ~DesktopLink() = default;
  // Queues one text message for the desktop. Thread-safe: called from the session's strand.
  virtual void send(std::string text) = 0;
  // The session no longer routes through this link (it ended or moved to another connection);
  // `final_text` is queued first. Thread-safe.
  virtual void release(const Session* session, std::string final_text) = 0;
  // The session routing through this link has a paired watch: it just paired, or the link just
  // resumed a paired session. Thread-safe.
  virtual void watch_paired(const Session* session) = 0;
};

}  // namespace cuevane::relay
