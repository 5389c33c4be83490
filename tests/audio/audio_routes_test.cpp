/*
 * Drives the audio HTTP routes and the audio stream over real connections, against a server whose
 * sound library and endpoint list are scripted. An AudioServer edits a settings file, starts the
 * server on a thread of its own and returns once it listens. A test then posts settings and
 * compares three views: the settings in memory, the same keys loaded afresh from the file, and the
 * state of the capture. Stream tests connect a client, which subscribes to the capture, and push
 * sample blocks through the scripted library to get readings back. The last tests start the
 * program's own assembly instead of this fixture.
 */
#include "audio/audio_routes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_stream.h"
#include "audio/scripted_library.h"
#include "server/server_fixture.h"
#include "settings/config.h"
#include "support/log_capture.h"

namespace velmora::audio {
namespace {

using namespace std::chrono_literals;
using namespace scripted;
using server::testing::eventually;
using server::testing::free_port;
using server::testing::http_get;
using server::testing::http_request;
using server::testing::InstallTree;
using server::testing::run_step;
using server::testing::GreetedWsClient;
using server::testing::WsClient;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The active flag is worked out first, because the state text is moved into the entry on the next
// line and can't be compared after that.
AudioDeviceEntry listed(std::string id, std::string name, std::string state = "active") {
  const bool active = state == "active";
  return AudioDeviceEntry{std::move(id), std::move(name), std::move(state), active};
}

// The endpoint list as the routes read it: scripted entries, or the "unavailable" failure.
struct ScriptedEndpoints {
  std::mutex mu;
  // The names match those of the scripted library's devices, while the ids exist only in this
  // list. The third entry is unplugged, so the tests can show that such an endpoint is still
  // listed and can still be chosen.
  std::vector<AudioDeviceEntry> entries = {listed("{mic-1}", "Mic"), listed("{head-1}", "Headset"),
                                           listed("{old-usb}", "Mic (2)", "unplugged")};
  bool unavailable = false;
  // Counts the calls to list(), the failing ones too, since the increment comes before the throw.
  // Tests take the count before a request and compare it afterwards to prove that the request left
  // the list alone.
  std::atomic<int> reads{0};

  std::vector<AudioDeviceEntry> list() {
    ++reads;
    std::lock_guard lock(mu);
    if (unavailable) throw AudioDevicesUnavailable("No capture endpoint enumerator on this system (ALSA refused)");
    return entries;
  }
};

// The audio routes and the /ws hub on the real HTTP server, on a free loopback port, over a
// capture with a scripted library ("Mic": two channels at 48 kHz, "Headset": one at 44.1 kHz).
class AudioServer {
 public:
  // The settings callback edits the file before the server loads it. With list_unavailable the
  // endpoint list already fails during the assembly, and free_running makes the streams produce a
  // tone without any push.
  explicit AudioServer(const std::function<void(Json&)>& settings = {}, bool list_unavailable = false,
                       bool free_running = false) {
    // The order matters: tests compare the device index of an open request with these positions,
    // Mic being 0 and Headset 1.
    lib->devices = {wasapi_input("Mic"), wasapi_input("Headset", 1, 44100.0)};
    lib->free_running = free_running;
    endpoints.unavailable = list_unavailable;
    // Input is switched on first and the test's own edits run second, so a test can switch it off
    // again. All of this has to happen before the loop thread starts, because assemble() loads the
    // file there.
    install.edit_settings([&](Json& j) {
      j["audio_input_enabled"] = true;
      if (settings) settings(j);
    });
    asio::co_spawn(loop_, server_.run([this]() -> server::App& { return assemble(); }, "127.0.0.1", port,
                                      [this](const std::string&) { listening_ = true; }),
                   [this](std::exception_ptr e) {
                     // The exception is stored before the atomic flag is set. The constructor
                     // reads failure_ after seeing finished_ as true, so with the two swapped it
                     // could read the pointer too early.
                     failure_ = e;
                     finished_ = true;
                   });
    thread_ = std::thread([this] { loop_.run(); });
    // Waiting for either flag lets a failed assembly end the wait at once; waiting for listening_
    // alone would use up the whole time limit.
    eventually([this] { return listening_.load() || finished_.load(); });
    if (finished_) {  // the assembly failed: the loop has nothing left to run
      // The destructor doesn't run for an object whose constructor throws, and destroying a thread
      // that is still joinable ends the process. The join therefore has to happen here, before the
      // rethrow.
      thread_.join();
      pool_.join();
      std::rethrow_exception(failure_);
    }
  }
  ~AudioServer() {
    // The stop is posted so that it runs on the loop's thread, where the server works. If the
    // server hasn't finished within 10 seconds the loop itself is stopped, since the join below
    // would otherwise wait forever.
    asio::post(loop_, [this] { server_.stop(); });
    if (!eventually([this] { return finished_.load(); }, 10s)) loop_.stop();
    thread_.join();
    pool_.join();
  }

  // Members are built in the order of declaration and destroyed in reverse. The library must come
  // before the capture built from it, and the capture, endpoints and settings must outlive the app
  // and hub below, which hold references to them.
  std::shared_ptr<ScriptedLibrary> lib = std::make_shared<ScriptedLibrary>();
  AudioInput capture{lib};
  ScriptedEndpoints endpoints;
  InstallTree install;
  // Empty until assemble() fills it on the loop's thread. Tests may use it because the constructor
  // returns only after the server listens.
  std::unique_ptr<settings::EdgeConfig> cfg;
  unsigned short port = free_port();

  // The settings as a fresh load of the saved operator file shows them.
  Json saved() const { return get_audio_config(*settings::load_config(install.paths)->raw()); }
  // What the running server holds in memory, as opposed to saved(), which reads the file again.
  // The two differ after a refused write, and the tests rely on seeing that difference.
  Json stored() { return get_audio_config(*cfg->raw()); }
  AudioInputState state() const { return capture.state(); }

 private:
  // Called from inside the server's run, so an exception thrown here reaches the completion
  // handler and comes out of the AudioServer constructor. The settings are loaded first because
  // the hub and the routes are both built on them.
  server::App& assemble() {
    cfg = settings::load_config(install.paths);
    hub_ = std::make_unique<server::WebSocketHub>(cfg.get());
    app_.add_route(http::verb::get, "/ws", [this](server::RequestContext& rc) { return hub_->handle(rc); });
    AudioServices services;
    services.capture = &capture;
    // Goes through the fixture for each call, so a test can change the entries while the server
    // runs and the next request sees the change.
    services.list_devices = [this] { return endpoints.list(); };
    setup_audio_routes(app_, *cfg, *hub_, services);
    return app_;
  }

  asio::io_context loop_;
  asio::thread_pool pool_{4};
  server::HttpServer server_{loop_};
  server::App app_;
  std::unique_ptr<server::WebSocketHub> hub_;
  std::thread thread_;
  // Written on the loop's thread and polled from the test's thread, hence atomic.
  std::atomic<bool> listening_{false}, finished_{false};
  std::exception_ptr failure_;
};

Json body_json(const server::testing::HttpAnswer& a) { return Json::parse(a.body); }

server::testing::HttpAnswer post_settings(const AudioServer& s, const std::string& body) {
  return http_request(s.port, http::verb::post, "/api/audio/settings", body);
}

// A client of the audio stream; every step has a time limit.
struct StreamClient : server::testing::WsClient {
  explicit StreamClient(unsigned short port, int recv_buffer = 0)
      : WsClient(port, recv_buffer, "/api/audio/stream") {}
  Message read() { return read_message(); }
};

// ---- The stream's message layout -------------------------------------------------------------

TEST(StreamMessageText, HeaderWritesTheScalarsInThePagesForm) {
  struct Case {
    const char* name;
    AudioScalars scalars;
    std::string expected;
  };
  // Each value sits on an edge of the number format. 1.0 must keep its ".0", 0.0001 is still
  // written without an exponent while 1e-05 is not, 0.1 + 0.2 needs 17 digits to read back
  // exactly, and 1e16 is written as 1e+16.
  AudioScalars mixed;
  mixed.bass = 1.0;
  mixed.bass_att = 1e-05;
  mixed.mid = 0.0001;
  mixed.mid_att = 0.1 + 0.2;
  mixed.treb = 1e16;
  mixed.treb_att = 123456789012345.6;
  mixed.level = 2.5e-07;
  mixed.peak = -3.0;
  mixed.beat = true;
  mixed.bpm = 120;
  const Case cases[] = {
      {"all zero, no tempo", AudioScalars{},
       R"({"bass": 0.0, "bass_att": 0.0, "mid": 0.0, "mid_att": 0.0, "treb": 0.0, "treb_att": 0.0, )"
       R"("level": 0.0, "peak": 0.0, "beat": false, "bpm": null})"},
      {"shortest round-trip digits, exponent below 1e-4 and from 1e16", mixed,
       R"({"bass": 1.0, "bass_att": 1e-05, "mid": 0.0001, "mid_att": 0.30000000000000004, "treb": 1e+16, )"
       R"("treb_att": 123456789012345.6, "level": 2.5e-07, "peak": -3.0, "beat": true, "bpm": 120})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string header = stream_header(c.scalars);
    // Comparing the text catches a change in spacing, key order or number form, which the parsed
    // comparison below would let through.
    EXPECT_EQ(header, c.expected);
    EXPECT_EQ(Json::parse(header), c.scalars.to_json());  // reads back to the same numbers
  }
}

TEST(StreamMessageText, ErrorMessageIsAsciiOnly) {
  EXPECT_EQ(stream_error_message("Audio input is off."), R"({"error": "Audio input is off."})");
  // The bytes c3 a9 are U+00E9 and become one escape. The last four bytes are U+1F3A4, which
  // doesn't fit in four hex digits, so it is written as the surrogate pair d83c and dfa4.
  EXPECT_EQ(stream_error_message("Could not open Mikrofon \xc3\xa9 \"1\"\n\xf0\x9f\x8e\xa4"),
            R"({"error": "Could not open Mikrofon \u00e9 \"1\"\n\ud83c\udfa4"})");
  // A lone ff is not valid UTF-8. It turns into the replacement character U+FFFD, so a device name
  // with broken bytes still gives a message that parses.
  EXPECT_EQ(stream_error_message("bad \xff byte"), R"({"error": "bad \ufffd byte"})");
}

// ---- Settings write --------------------------------------------------------------------------

TEST(AudioSettingsWrite, StoresSavesAppliesAndBroadcasts) {
  struct Case {
    const char* name;
    std::string body;
    Json expected;  // keys that change, with their stored values
  };
  // Numbers are clamped, volume to 0 to 1 and gain to 0 to 4, so 1.5 is stored as 1.0 and "-1e3"
  // as 0.0. Switches go by truth: 0 and an empty array count as false, while the text "no" counts
  // as true because it isn't empty.
  const Case cases[] = {
      {"empty object changes nothing", "{}", Json::object()},
      {"limits and truth",
       R"({"audio_volume": 1.5, "audio_input_gain": 10, "audio_enabled": 0, "audio_input_spout": "no",
           "audio_input_enabled": []})",
       {{"audio_enabled", false}, {"audio_volume", 1.0}, {"audio_input_enabled", false}, {"audio_input_gain", 4.0},
        {"audio_input_spout", true}}},
      {"numbers from text and booleans", R"({"audio_volume": " 0.25 ", "audio_input_gain": true})",
       {{"audio_volume", 0.25}, {"audio_input_gain", 1.0}}},
      {"negative volume", R"({"audio_volume": -0.2, "audio_input_gain": "-1e3"})",
       {{"audio_volume", 0.0}, {"audio_input_gain", 0.0}}},
      {"device by id takes the listed name", R"({"audio_input_device": "{head-1}", "audio_input_name": "x"})",
       {{"audio_input_device", "{head-1}"}, {"audio_input_name", "Headset"}}},
      {"an unplugged endpoint is accepted", R"({"audio_input_device": "{old-usb}"})",
       {{"audio_input_device", "{old-usb}"}, {"audio_input_name", "Mic (2)"}}},
      {"the name alone is ignored", R"({"audio_input_name": "Renamed"})", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A device is chosen from the start, so the capture has an entry to compare in every case,
    // including those whose body names no device.
    AudioServer s([](Json& j) {
      j["audio_input_device"] = "{mic-1}";
      j["audio_input_name"] = "Mic";
    });
    // The whole set of audio settings is compared, with the case's changes laid over the starting
    // values, so a write that touches an unrelated key fails too.
    Json expected = s.stored();
    for (const auto& [k, v] : c.expected.items()) expected[k] = v;
    // Connected before the post; a client that joins later could miss the broadcast.
    GreetedWsClient live(s.port);

    const auto a = post_settings(s, c.body);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(body_json(a), Json({{"ok", true}}));
    EXPECT_EQ(s.stored(), expected);
    EXPECT_EQ(s.saved(), expected);
    // A message is expected for every case, so an accepted write is broadcast even when its body
    // is empty and no value changed.
    const Json message = live.read();
    EXPECT_EQ(message["type"], "audio_settings");
    EXPECT_TRUE(message["ts"].is_number_integer());
    EXPECT_EQ(message["payload"].dump(), expected.dump());  // also the key order
    // Applied to the capture at once: the entry with the stored id, and the stored gain.
    EXPECT_EQ(s.state().device->id, expected["audio_input_device"]);
  }
}

TEST(AudioSettingsWrite, NullDeviceClearsBothWithoutReadingTheList) {
  AudioServer s([](Json& j) {
    j["audio_input_device"] = "{mic-1}";
    j["audio_input_name"] = "Mic";
  });
  // Taken after the start and compared with the count after the write, so reads made while the
  // server assembled itself don't matter.
  const int reads = s.endpoints.reads;
  ASSERT_EQ(post_settings(s, R"({"audio_input_device": null})").status, 200u);
  EXPECT_EQ(s.saved()["audio_input_device"], nullptr);
  EXPECT_EQ(s.saved()["audio_input_name"], nullptr);
  EXPECT_EQ(s.endpoints.reads, reads);
  EXPECT_FALSE(s.state().device);
}

// A refused write stops at the key refused: nothing is saved, applied or broadcast, and the keys
// handled before it stay changed in memory, reaching the file with the next accepted write.
TEST(AudioSettingsWrite, ARefusalStopsTheWriteAtItsKey) {
  struct Case {
    const char* name;
    std::string body;
    bool list_unavailable;
    unsigned status;
    std::string error;  // the JSON error text; empty: the server's plain 500 answer
    Json changed;       // the keys handled before the refusal, as memory holds them after it
  };
  // Ids are matched with their case, so "{MIC-1}" is refused although "{mic-1}" is listed. In the
  // case with the unavailable list, the gain of 2 is missing from the changed keys: it was not
  // handled once the device had failed.
  const Case cases[] = {
      {"empty id", R"({"audio_input_device": ""})", false, 400, "No audio input endpoint '' on this machine.",
       Json::object()},
      {"unknown id after other keys", R"({"audio_enabled": false, "audio_volume": 0.1, "audio_input_device": "{MIC-1}"})",
       false, 400, "No audio input endpoint '{MIC-1}' on this machine.",
       {{"audio_enabled", false}, {"audio_volume", 0.1}}},
      {"quote in the id", R"({"audio_input_device": "it's"})", false, 400,
       R"(No audio input endpoint 'it\'s' on this machine.)", Json::object()},
      {"endpoint list unavailable", R"({"audio_enabled": false, "audio_input_device": "{mic-1}", "audio_input_gain": 2})",
       true, 500, "No capture endpoint enumerator on this system (ALSA refused)", {{"audio_enabled", false}}},
      // A value without a number, a body that is not a JSON object and one that is not JSON end
      // with the server's generic internal-error answer.
      {"volume without a number", R"({"audio_enabled": false, "audio_volume": "loud"})", false, 500, "",
       {{"audio_enabled", false}}},
      {"not an object", "[1, 2]", false, 500, "", Json::object()},
      {"not JSON", "audio_volume=1", false, 500, "", Json::object()},
      {"empty body", "", false, 500, "", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioServer s({}, c.list_unavailable);
    const Json before = s.stored();
    Json in_memory = before;
    for (const auto& [k, v] : c.changed.items()) {
      // If the fixture already held the new value, the comparison of memory and file below would
      // pass without showing that the key was changed.
      ASSERT_NE(before[k], v) << k << " must differ from the fixture's value";
      in_memory[k] = v;
    }
    GreetedWsClient live(s.port);
    const auto a = post_settings(s, c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.error.empty()) {
      EXPECT_FALSE(Json::accept(a.body)) << a.body;  // the server's plain answer, not JSON
    } else {
      EXPECT_EQ(body_json(a), Json({{"ok", false}, {"error", c.error}}));
    }
    // Memory holds the keys handled before the refusal while the file still has the old values.
    // For the unknown id, volume 0.1 is in memory but not yet on disk.
    EXPECT_EQ(s.stored(), in_memory);
    EXPECT_EQ(s.saved(), before);
    // Nothing was broadcast: the next live message is the one of a later accepted write, which
    // also carries and saves what the refused write had changed.
    ASSERT_EQ(post_settings(s, R"({"audio_input_spout": true})").status, 200u);
    Json after = in_memory;
    after["audio_input_spout"] = true;
    EXPECT_EQ(live.read()["payload"], after);
    EXPECT_EQ(s.saved(), after);
  }
}

TEST(AudioSettingsWrite, WithTheListUnavailableWritesWithoutADeviceStillWork) {
  AudioServer s({}, true);
  // The endpoint list fails on every call here, yet only a write that has to look up a device id
  // depends on it.
  const auto a = post_settings(s, R"({"audio_volume": 0.5})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(s.saved()["audio_volume"], 0.5);
}

TEST(AudioSettingsWrite, ADeviceChangeReopensTheCaptureOnlyWhileSomebodyListens) {
  AudioServer s([](Json& j) {
    j["audio_input_device"] = "{mic-1}";
    j["audio_input_name"] = "Mic";
  });
  ASSERT_EQ(post_settings(s, R"({"audio_input_device": "{head-1}"})").status, 200u);
  EXPECT_EQ(s.lib->opened(), 0u);  // nobody listens: only the choice is stored

  // Connecting is what subscribes to the capture and opens the device; the choice stored above
  // takes effect at this point.
  StreamClient client(s.port);
  ASSERT_TRUE(eventually([&] { return s.state().open; }));
  EXPECT_EQ(s.lib->last()->request.device, 1);  // the Headset, one channel at 44.1 kHz
  EXPECT_EQ(s.state().channels, 1);

  ASSERT_EQ(post_settings(s, R"({"audio_input_gain": 2})").status, 200u);
  EXPECT_EQ(s.lib->opened(), 1u);  // a gain change alone keeps the stream
  ASSERT_EQ(post_settings(s, R"({"audio_input_device": "{mic-1}"})").status, 200u);
  // The library keeps every stream it ever opened, so a count of 2 means a second stream was
  // opened for the new device, and last() is that newer one.
  EXPECT_EQ(s.lib->opened(), 2u);
  EXPECT_EQ(s.lib->last()->request.device, 0);
  EXPECT_EQ(s.state().channels, 2);
  // The client connected earlier is still subscribed, so changing the device doesn't drop the
  // listeners.
  EXPECT_EQ(s.state().subscribers, 1);
}

// ---- Device list and status ------------------------------------------------------------------

TEST(AudioDeviceRoutes, ListStatusAndUnavailableList) {
  {
    AudioServer s;
    const auto a = http_get(s.port, "/api/audio/input/devices");
    ASSERT_EQ(a.status, 200u) << a.body;
    const Json j = body_json(a);
    Json expected_devices = Json::array();
    for (const auto& e : s.endpoints.entries) expected_devices.push_back(e.to_json());
    // Collected one by one because comparing two JSON objects need not notice a different key
    // order.
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "devices", "settings", "input"}));
    EXPECT_EQ(j["devices"], expected_devices);  // unplugged ones included, in the list's order
    EXPECT_EQ(j["settings"], s.stored());
    EXPECT_EQ(j["input"], s.state().to_json());

    // An empty list must come back as an empty array, not as null or as a missing key.
    s.endpoints.entries.clear();
    EXPECT_EQ(body_json(http_get(s.port, "/api/audio/input/devices"))["devices"], Json::array());
  }
  {
    AudioServer s({}, true);
    const auto a = http_get(s.port, "/api/audio/input/devices");
    EXPECT_EQ(a.status, 501u);
    EXPECT_EQ(body_json(a),
              Json({{"ok", false}, {"error", "No capture endpoint enumerator on this system (ALSA refused)"}}));
    const int reads = s.endpoints.reads;
    const auto st = http_get(s.port, "/api/audio/input/status");
    ASSERT_EQ(st.status, 200u);
    EXPECT_EQ(body_json(st), Json({{"ok", true}, {"settings", s.stored()}, {"input", s.state().to_json()}}));
    EXPECT_EQ(s.endpoints.reads, reads);  // the status never reads the list
  }
}

TEST(AudioStart, AppliesTheSavedChoiceBeforeServing) {
  {
    AudioServer s([](Json& j) {
      j["audio_input_device"] = "{head-1}";
      j["audio_input_gain"] = 1.5;
    });
    // The test sets only the id, yet the state holds the full entry with the name "Headset", so
    // the id was looked up in the endpoint list during the start.
    EXPECT_EQ(s.state().device, listed("{head-1}", "Headset"));
    EXPECT_EQ(s.lib->opened(), 0u);
  }
  {
    // Has to exist before the server is built, because the message is logged during the assembly.
    // The start itself goes on: the list's failure leaves the capture without a device and doesn't
    // reach the constructor.
    velmora::testing::LogCapture logs;
    AudioServer s([](Json& j) { j["audio_input_device"] = "{head-1}"; }, true);
    EXPECT_FALSE(s.state().device);
    EXPECT_NE(logs.text().find("Audio devices unavailable, the chosen microphone {head-1} cannot be found: "
                               "No capture endpoint enumerator"),
              std::string::npos)
        << logs.text();
  }
  // The missing key makes the assembly throw on the loop's thread, and the fixture's constructor
  // passes the exception on to this line.
  EXPECT_THROW(AudioServer([](Json& j) { j.erase("audio_input_gain"); }), std::exception);
}

// ---- The stream --------------------------------------------------------------------------------

TEST(AudioStream, InputOffRefusesWithoutTouchingTheCapture) {
  AudioServer s([](Json& j) {
    j["audio_input_enabled"] = false;
    // A valid device is chosen on purpose, so the refusal can come only from the switch above.
    j["audio_input_device"] = "{mic-1}";
  });
  StreamClient client(s.port);
  const auto m = client.read();
  EXPECT_FALSE(m.binary);
  EXPECT_EQ(m.data, R"({"error": "Audio input is off."})");
  // After the one error text the server closes the connection, so the second read ends with the
  // closed error instead of another message.
  EXPECT_EQ(client.read().error, websocket::error::closed);
  EXPECT_EQ(s.state().subscribers, 0);
  EXPECT_EQ(s.lib->opened(), 0u);
}

TEST(AudioStream, BinaryMessagesHaveTheExactLayout) {
  AudioServer s([](Json& j) { j["audio_input_device"] = "{mic-1}"; });
  StreamClient client(s.port);
  // last() takes the back of the stream list, which is undefined while that list is empty, so the
  // test waits for the open first.
  ASSERT_TRUE(eventually([&] { return s.lib->opened() == 1; }));
  s.lib->last()->push(stereo(0.5f, -0.5f));
  const auto m = client.read();
  ASSERT_FALSE(m.error) << m.error.message();
  ASSERT_TRUE(m.binary);
  // Read as unsigned bytes; with a signed char, a length byte above 127 would turn negative and
  // spoil the sum.
  const auto* p = reinterpret_cast<const unsigned char*>(m.data.data());
  // The length of the header comes first, as four bytes with the lowest first: c8 00 00 00 means
  // 200. The top byte is cast before the shift so that it can't run into the sign bit of an int.
  const std::uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  // After the length and the header come three waveforms of BLOCK bytes each: mono, left and
  // right.
  ASSERT_EQ(m.data.size(), 4u + n + 3 * BLOCK);
  const std::string header = m.data.substr(4, n);
  const Json scalars = Json::parse(header);
  std::vector<std::string> keys;
  for (const auto& item : scalars.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bass", "bass_att", "mid", "mid_att", "treb", "treb_att", "level", "peak",
                                            "beat", "bpm"}));
  EXPECT_EQ(scalars["bpm"], nullptr);
  // Both searches give the same position only if the first comma is followed by a space.
  EXPECT_EQ(header.find(','), header.find(", "));  // ", " between members
  const std::string waves = m.data.substr(4 + n);
  // A sample of 0 is byte 128. The bytes for 0.5 and -0.5 lie 63 above and 64 below it, so the two
  // sides are not exact mirror images.
  EXPECT_EQ(waves.substr(0, BLOCK), std::string(BLOCK, static_cast<char>(128)));        // mono: (0.5 - 0.5) / 2
  EXPECT_EQ(waves.substr(BLOCK, BLOCK), std::string(BLOCK, static_cast<char>(191)));    // left 0.5
  EXPECT_EQ(waves.substr(2 * BLOCK, BLOCK), std::string(BLOCK, static_cast<char>(64))); // right -0.5
}

TEST(AudioStream, ClientsShareOneCaptureAndTheLastOneClosesIt) {
  AudioServer s([](Json& j) { j["audio_input_device"] = "{mic-1}"; });
  // Held by pointer so that this client can be destroyed in the middle of the test while the other
  // one stays connected.
  auto a = std::make_unique<StreamClient>(s.port);
  StreamClient b(s.port);
  // Both clients must be subscribed before the push, otherwise one could miss the block and its
  // read would find nothing.
  ASSERT_TRUE(eventually([&] { return s.state().subscribers == 2; }));
  EXPECT_EQ(s.lib->opened(), 1u);
  // Keeps the stream's core alive on the test's side, so its stop count can still be read after
  // the capture has closed the stream.
  const auto stream = s.lib->last();
  stream->push(stereo(0.25f, 0.25f));
  const auto ma = a->read();
  const auto mb = b.read();
  ASSERT_TRUE(ma.binary && mb.binary);
  EXPECT_EQ(ma.data, mb.data);  // the same reading, analysed once

  a->close();
  a.reset();
  ASSERT_TRUE(eventually([&] { return s.state().subscribers == 1; }));
  EXPECT_TRUE(s.state().open);
  // A different level from the first push, so a repeat of the old reading can be told apart from a
  // new one.
  stream->push(stereo(0.1f, 0.1f));
  const auto next = b.read();
  ASSERT_TRUE(next.binary);
  EXPECT_NE(next.data, mb.data);  // never the same reading twice

  b.close();
  ASSERT_TRUE(eventually([&] { return s.state().subscribers == 0; }));
  EXPECT_FALSE(s.state().open);
  EXPECT_TRUE(eventually([&] { return stream->stops == 1; }));  // stopped just after the fields are cleared
  EXPECT_EQ(s.lib->opened(), 1u);
}

TEST(AudioStream, AClientThatVanishesIsNoticedWithoutReadings) {
  AudioServer s([](Json& j) { j["audio_input_device"] = "{mic-1}"; });
  {
    StreamClient client(s.port);
    ASSERT_TRUE(eventually([&] { return s.state().open; }));
    beast::error_code ec;
    client.ws.next_layer().close(ec);  // gone without a closing handshake; no block ever comes
  }
  // No block was pushed, so the server has to notice the lost connection without a failed send of
  // a reading.
  EXPECT_TRUE(eventually([&] { return s.state().subscribers == 0 && !s.state().open; }));
}

TEST(AudioStream, CaptureFailureIsReportedAboutOnceASecond) {
  AudioServer s;  // no microphone chosen
  StreamClient client(s.port);
  // Started after the connection is made, when the first one-second wait may already be running.
  // That is why the limit below is 1900 ms and not the full two seconds.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    const auto m = client.read();
    EXPECT_FALSE(m.binary);
    EXPECT_EQ(m.data, R"({"error": "No microphone chosen."})");
  }
  // Each message follows a full wait of one second, never sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  // The failure doesn't end the subscription; the client stays and keeps getting the message.
  EXPECT_EQ(s.state().subscribers, 1);
}

TEST(AudioStream, ASlowClientDoesNotHoldUpTheOthers) {
  AudioServer s([](Json& j) { j["audio_input_device"] = "{mic-1}"; }, false, true);
  // The small receive buffer fills quickly, so the server's sends to this client soon get stuck.
  StreamClient stalled(s.port, 4096);  // connects and then never reads
  StreamClient reader(s.port);
  ASSERT_TRUE(eventually([&] { return s.state().subscribers == 2; }));
  std::string previous;
  for (int i = 0; i < 3000; ++i) {  // far more than the stalled socket's buffers take
    const auto m = reader.read();
    ASSERT_FALSE(m.error) << m.error.message();
    ASSERT_TRUE(m.binary);
    // Two readings in a row must differ, so the server can't keep the reader supplied by sending
    // the same one again.
    EXPECT_NE(m.data, previous);
    previous = m.data;
  }
}

// ---- The program's own assembly -------------------------------------------------------------

TEST(AudioAssembly, TheServerServesTheAudioRoutes) {
  InstallTree install;
  server::testing::RunningServer server(install);
  ASSERT_TRUE(server.ready());
  const auto st = http_get(server.port(), "/api/audio/input/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  const Json j = body_json(st);
  // The expected settings come straight from the file on disk, so the answer is checked against
  // what the program really loaded.
  EXPECT_EQ(j["settings"], get_audio_config(Json::parse(install.read("edge/config/edge_settings.json"))));
  EXPECT_EQ(j["input"]["subscribers"], 0);
  // This machine's own endpoint list: a list, or the clear "unavailable" answer, never a 503.
  const auto d = http_get(server.port(), "/api/audio/input/devices");
  if (d.status == 200u) {
    EXPECT_TRUE(body_json(d)["devices"].is_array());
  } else {
    EXPECT_EQ(d.status, 501u) << d.body;
    EXPECT_FALSE(body_json(d)["error"].get<std::string>().empty());
  }
}

// The audio keys are checked as the server assembles itself: a settings file that the routes
// and the pages cannot use stops the start with a text naming the key, what it must be and the
// file, instead of answering 500 or serving "loud" as a volume.
TEST(AudioAssembly, AMissingOrMistypedAudioSettingStopsTheStart) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string expected;  // empty: the start goes on
  };
  // Ends the messages about a wrong type or range; those about a missing key stop after the file's
  // path.
  const std::string correct = ". Correct it there.";
  // Both ends of a range are allowed, and whole numbers count as numbers: volume 0 and gain 4
  // start the server, while 1.5 and -1 stop it.
  const std::vector<Case> cases = {
      {"the shipped settings", [](Json&) {}, ""},
      {"null device and name, edge values", [](Json& j) {
         j["audio_input_device"] = nullptr;
         j["audio_input_name"] = nullptr;
         j["audio_volume"] = 0;
         j["audio_input_gain"] = 4;
       }, ""},
      {"audio_volume missing", [](Json& j) { j.erase("audio_volume"); },
       "Config key missing: 'audio_volume' not found in "},
      {"audio_enabled missing", [](Json& j) { j.erase("audio_enabled"); },
       "Config key missing: 'audio_enabled' not found in "},
      {"audio_volume as text", [](Json& j) { j["audio_volume"] = "loud"; },
       "Audio setting 'audio_volume' must be a number, found string \"loud\" in "},
      {"audio_volume above 1", [](Json& j) { j["audio_volume"] = 1.5; },
       "Audio setting 'audio_volume' must be from 0 to 1.0, found 1.5 in "},
      {"audio_input_gain below 0", [](Json& j) { j["audio_input_gain"] = -1; },
       "Audio setting 'audio_input_gain' must be from 0 to 4.0, found -1 in "},
      {"audio_enabled as a number", [](Json& j) { j["audio_enabled"] = 1; },
       "Audio setting 'audio_enabled' must be true or false, found number 1 in "},
      {"audio_input_device as a number", [](Json& j) { j["audio_input_device"] = 5; },
       "Audio setting 'audio_input_device' must be text or null, found number 5 in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree install;
    install.edit_settings(c.edit);
    server::testing::RunningServer server(install);
    if (c.expected.empty()) {
      EXPECT_TRUE(server.ready());
      EXPECT_EQ(http_get(server.port(), "/api/kiosk/status").status, 200u);
      continue;
    }
    ASSERT_FALSE(server.ready());
    ASSERT_TRUE(server.failure());
    try {
      std::rethrow_exception(server.failure());
    } catch (const std::exception& e) {
      const std::string file = install.paths.persistent_config.string();
      // The rfind from position 0 tests for a prefix. A volume of 1.5 therefore expects "Audio
      // setting 'audio_volume' must be from 0 to 1.0, found 1.5 in ", then the path, then ".
      // Correct it there."
      EXPECT_EQ(std::string(e.what()), c.expected + file + (c.expected.rfind("Config key", 0) == 0 ? "" : correct));
    }
    // The check runs as the audio routes start, after logging is set up and the earlier steps
    // of the assembly ran.
    EXPECT_NE(install.read("data/logs/edge_server.log").find("Product feature set: Test Suite not registered"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::audio
