#include "audio/audio_devices.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/portaudio_layer.h"
#include "platform/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace velmora::audio {
namespace {

// Answers with a recorded enumeration, or refuses like a system that will not enumerate.
class ScriptedEnumerator : public EndpointEnumerator {
 public:
  std::vector<EndpointReading> readings;
  bool refuse = false;
  int calls = 0;
  std::vector<EndpointReading> enumerate() override {
    ++calls;
    if (refuse) throw AudioDevicesUnavailable(enum_endpoints_failure(1));
    return readings;
  }
};

const std::string USB_A = "{0.0.1.00000000}.{2f3c1a8e-0000-4000-8000-00000000000a}";
const std::string USB_B = "{0.0.1.00000000}.{2f3c1a8e-0000-4000-8000-00000000000b}";

TEST(AudioDevicesProgram, HelpPrintsTheUsage) {
  const auto program = PortAudioEndpointEnumerator::audio_devices_program();
  ASSERT_TRUE(program) << "the build has no listing program";
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    platform::ChildProcess lister({program->string(), flag});
    ASSERT_TRUE(lister.read_to_end(platform::ChildProcess::Clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(lister.finish(), 0);
    EXPECT_EQ(lister.out().rfind("usage: velmora-audio-devices [HOST_API]\n", 0), 0u) << lister.out();
  }
}

TEST(AudioDevices, EntriesFollowTheListingRulesInTheSystemsOrder) {
  ScriptedEnumerator e;
  e.readings = {
      {USB_B, "Microphone (USB Audio)", STATE_UNPLUGGED},
      {std::nullopt, "No id", STATE_ACTIVE},  // id unreadable: left out, the rest still listed
      {"", "Empty id", STATE_ACTIVE},
      {"disabled", "Line In", STATE_DISABLED},
      {"removed", "Headset", STATE_NOTPRESENT},
      {USB_A, "Microphone (USB Audio)", STATE_ACTIVE},  // the same microphone on another port
      {"unnamed", std::nullopt, STATE_ACTIVE},
      {"empty name", "", STATE_ACTIVE},
      {"no state", "Array", 0},
      {"odd state", "Array", 3},
      {"high state", "Array", 16},
  };
  const std::vector<AudioDeviceEntry> expected = {
      {USB_B, "Microphone (USB Audio)", "unplugged", false},
      {"disabled", "Line In", "disabled", false},
      {"removed", "Headset", "not present", false},
      {USB_A, "Microphone (USB Audio)", "active", true},
      {"unnamed", "Unnamed input", "active", true},
      {"empty name", "Unnamed input", "active", true},
      {"no state", "Array", "state 0", false},
      {"odd state", "Array", "state 3", false},
      {"high state", "Array", "state 16", false},
  };
  EXPECT_EQ(list_devices(e), expected);

  // Nothing is cached: the next call reads the system again.
  e.readings.clear();
  EXPECT_TRUE(list_devices(e).empty());
  EXPECT_EQ(e.calls, 2);
}

TEST(AudioDevices, AnEnumerationThatFailsIsAnErrorNeverAnEmptyList) {
  ScriptedEnumerator e;
  e.refuse = true;
  EXPECT_THROW(list_devices(e), AudioDevicesUnavailable);
}

TEST(AudioDevices, FindComparesTheIdExactly) {
  const std::vector<AudioDeviceEntry> list = {
      {USB_A, "Microphone (USB Audio)", "unplugged", false},
      {USB_B, "Microphone (USB Audio)", "active", true},
      {USB_B, "Duplicate id", "active", true},
  };
  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::optional<std::string> found_name;
  };
  std::string upper = USB_B;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"same-named entries told apart by id", USB_B, "Microphone (USB Audio)"},
      {"unplugged entry found too", USB_A, "Microphone (USB Audio)"},
      {"letter case differs", upper, std::nullopt},
      {"surrounding space", " " + USB_B, std::nullopt},
      {"a name is not an id", "Microphone (USB Audio)", std::nullopt},
      {"empty id", "", std::nullopt},
      {"no id", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hit = find(list, c.id);
    ASSERT_EQ(hit.has_value(), c.found_name.has_value());
    if (hit) {
      EXPECT_EQ(hit->id, *c.id);
      EXPECT_EQ(hit->name, *c.found_name);
    }
  }
  EXPECT_EQ(find({}, USB_A), std::nullopt);
}

TEST(AudioDevices, EntryJsonKeepsItsKeyOrder) {
  const AudioDeviceEntry e{USB_A, "Mikrofon (Bürø)", "unplugged", false};
  EXPECT_EQ(e.to_json().dump(), "{\"id\":\"" + USB_A + "\",\"name\":\"Mikrofon (Bürø)\",\"state\":\"unplugged\",\"active\":false}");
}

TEST(AudioDevices, EnumerationFailureShowsTheResultAsUnsignedHex) {
  struct Case {
    std::int32_t hr;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1, "IMMDeviceEnumerator::EnumAudioEndpoints failed (0x00000001)"},  // S_FALSE is a failure
      {0, "IMMDeviceEnumerator::EnumAudioEndpoints failed (0x00000000)"},  // S_OK without a collection
      {static_cast<std::int32_t>(0x80070057u), "IMMDeviceEnumerator::EnumAudioEndpoints failed (0x80070057)"},
  };
  for (const auto& c : cases) EXPECT_EQ(enum_endpoints_failure(c.hr), c.text);
}

TEST(AudioDevices, ThisMachinesEnumeratorListsCaptureDevicesOrRefusesClearly) {
  // Runs PortAudio's ALSA host for real; a machine without a sound card gives an empty list
  // (the enumeration ran) or the clear error, never a crash.
  for (int call = 0; call < 2; ++call) {
    try {
      const std::vector<AudioDeviceEntry> list = list_devices();
      PortAudioLibrary library;
      for (const AudioDeviceEntry& e : list) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(e.id.rfind(ALSA_ID_PREFIX, 0), 0u);
        EXPECT_EQ(e.id, ALSA_ID_PREFIX + e.name);
        EXPECT_EQ(e.state, "active");
        EXPECT_TRUE(e.active);
      }
      // Every listed name is one the capture finds to open (or, with duplicate names, refuses).
      if (!list.empty()) {
        library.initialise();
        for (const AudioDeviceEntry& e : list) {
          try {
            EXPECT_TRUE(find_input_device(library, e.name).has_value()) << e.name;
          } catch (const AudioInputUnavailable& err) {
            EXPECT_NE(std::string(err.what()).find("audio inputs are called"), std::string::npos) << err.what();
          }
        }
      }
    } catch (const AudioDevicesUnavailable& e) {
      EXPECT_EQ(std::string(e.what()).rfind("The capture device list is unavailable: ", 0), 0u) << e.what();
    }
  }
}

// ALSA and JACK write to the error stream by themselves while PortAudio probes (on a machine
// without a sound card, dozens of lines per listing): the listing keeps the console clean and
// leaves what they said in the log at DEBUG.
TEST(AudioDevices, AListingPutsNothingOfTheSoundLibrariesOnTheConsole) {
  velmora::clear_log_sinks();  // the console sink would write the log's DEBUG lines to stderr
  velmora::testing::LogCapture logs("DEBUG");
  ::testing::internal::CaptureStderr();
  try {
    (void)list_devices();
  } catch (const AudioDevicesUnavailable&) {
  }
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(console, "");
  EXPECT_STREQ(std::getenv("JACK_NO_START_SERVER"), "1");
  EXPECT_EQ(logs.count("ALSA "), logs.count("[edge.audio] DEBUG: ALSA "));
}

bool listed(const std::string& name) {
  for (const AudioDeviceEntry& e : list_devices()) {
    if (e.name == name) return true;
  }
  return false;
}

// A microphone that appears while the capture runs (here: a PCM added to the user's ALSA
// configuration, which ALSA reads afresh only when PortAudio starts again) is in the very next
// listing, and the capture opens it once its running stream has closed.
TEST(AudioDevices, AMicrophoneAddedWhileTheCaptureRunsIsListedAndThenOpens) {
  velmora::testing::TempDir home;
  velmora::testing::EnvVar env("HOME", home.path().c_str());
  const auto configure = [&](const std::vector<std::string>& names) {
    std::ofstream rc(home.path() / ".asoundrc", std::ios::trunc);
    for (const std::string& n : names) rc << "pcm." << n << " {\n  type null\n}\n";
  };
  configure({"velmora_first"});
  PortAudioLibrary library;
  library.initialise();
  const auto first = find_input_device(library, "velmora_first");
  ASSERT_TRUE(first.has_value()) << "ALSA did not offer the configured PCM";
  const AudioDeviceInfo info = library.device_info(*first);
  std::atomic<int> blocks{0};
  auto stream = library.open_input(
      InputStreamRequest{*first, 1, static_cast<int>(info.default_sample_rate), 512, info.default_high_input_latency},
      [&](const float*, std::size_t, unsigned long) {
        ++blocks;
        return true;
      });
  EXPECT_TRUE(listed("velmora_first"));
  EXPECT_FALSE(listed("velmora_second"));

  configure({"velmora_first", "velmora_second"});
  EXPECT_TRUE(listed("velmora_second")) << "the listing while the capture runs missed the new microphone";
  // An opening asked for while the stream runs leaves the stream alone.
  library.initialise();
  const int before = blocks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(blocks.load(), before) << "the running stream stopped";
  stream->stop();
  stream->close();
  stream.reset();
  library.initialise();
  EXPECT_TRUE(find_input_device(library, "velmora_second").has_value()) << "the next opening did not see it";
}

}  // namespace
}  // namespace velmora::audio
