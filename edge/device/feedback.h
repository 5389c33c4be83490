#pragma once
// The operator's feedback channel: the dashboard banner's state (shown from
// FEEDBACK_NAG_AFTER_DAYS days after the dashboard first asked, hidden for FEEDBACK_SNOOZE_DAYS
// after a dismissal, gone for good once a survey went through), kept in the encrypted
// data/config/feedback_state.json, and the submission forwarded to the backend server
// (`backend_server_url` + "/feedback", https or http to this machine, 20 s in total).
// Routes: GET /api/feedback/status, POST /api/feedback/submit, POST /api/feedback/snooze.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "device/device_services.h"
#include "server/web_app.h"

namespace velmora::device {

inline constexpr int FEEDBACK_NAG_AFTER_DAYS = 5;
inline constexpr int FEEDBACK_SNOOZE_DAYS = 14;

void setup_feedback_routes(server::App& app, std::shared_ptr<DeviceServices> services);

// The moment an ISO-8601 text names (with "Z" or a +hh:mm/-hh:mm offset, or none: UTC), or none.
std::optional<std::chrono::system_clock::time_point> parse_iso(const Json& value);

}  // namespace velmora::device
