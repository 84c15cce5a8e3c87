#include "hub/src/resume_point.h"

#include <nlohmann/json.hpp>

#include "common/json_line.h"
#include "protocol/messages.h"

namespace cuevane::hub {

std::string resume_point_text(const ResumePoint& point) {
  nlohmann::ordered_json object;
  object["mode"] = point.mode ? std::string(transport_name(*point.mode)) : std::string(protocol::kStoppedMode);
  if (point.relay) {
    object["relaySession"] = {{"sessionId", point.relay->session_id}, {"resumeToken", point.relay->resume_token}};
  }
  return object.dump();
}

Result<ResumePoint> parse_resume_point(std::string_view text) {
  if (!json_nesting_within(text)) return Err{"The saved connection state is not readable."};
  auto object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object() || !object.contains("mode") || !object["mode"].is_string()) {
    return Err{"The saved connection state is not readable."};
  }
  ResumePoint point;
  const auto& mode = object["mode"].get_ref<const std::string&>();
  if (mode != protocol::kStoppedMode) {
    point.mode = transport_from_name(mode);
    if (!point.mode) return Err{"The saved connection state names an unknown mode."};
  }
  if (object.contains("relaySession")) {
    const auto& session = object["relaySession"];
    if (!session.is_object() || !session.contains("sessionId") || !session["sessionId"].is_string() ||
        !session.contains("resumeToken") || !session["resumeToken"].is_string()) {
      return Err{"The saved relay session is not readable."};
    }
    point.relay = SessionResume{session["sessionId"].get<std::string>(), session["resumeToken"].get<std::string>()};
  }
  return point;
}

}  // namespace cuevane::hub
