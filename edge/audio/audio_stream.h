#pragma once
// The live sound stream GET /api/audio/stream: every page that wants sound (the dashboard's
// meter, the content window, the offscreen renderer) opens this WebSocket, and the connection
// is the subscription: the first listener opens the shared capture, the end of the last one
// closes it. Each reading becomes one binary message:
//
//   u32 little-endian N | N bytes of header JSON (the scalars) | 1024 mono | 1024 left | 1024 right
//
// with no padding, sequence number or time stamp. Problems arrive as text messages
// {"error": "..."}.
//
// Threads: the handler runs on the event loop and sends there; each wait for a reading (up to
// 1 s) is a timer of the loop that the capture's thread ends early when it publishes, so a
// listening page holds no thread, however long the capture delivers nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_input.h"
#include "audio/sound_analysis.h"
#include "server/web_app.h"
#include "settings/config.h"

namespace velmora::audio {

// How long one wait for a reading lasts before the handler looks at the capture's error.
inline constexpr std::chrono::seconds STREAM_WAIT{1};
// A send that a client has not taken within this time closes its connection: a page that
// stopped reading must not keep the microphone open for ever.
inline constexpr std::chrono::seconds STREAM_SEND_LIMIT{10};

// The header of a binary message: the ten scalars on one line in the pages' order, ", " between
// members and ": " after keys, each number as the shortest text that reads back to the same
// double ("1.0", "0.25", "1e-05"), bpm an integer or null. A number that is not finite is
// written null.
std::string stream_header(const AudioScalars& scalars);

// The text message {"error": text}, every character outside ASCII escaped as \uXXXX.
std::string stream_error_message(const std::string& text);

// The WebSocket handler over `capture`; `cfg` is read for `audio_input_enabled` once per
// connection.
server::Handler audio_stream_handler(settings::EdgeConfig& cfg, AudioInput& capture);

}  // namespace velmora::audio
