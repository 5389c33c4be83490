/*
 * Drives AudioInput over a scripted sound library that records each stream opened and delivers a
 * block when a test pushes one. The path under test runs from configure, which stores a choice and
 * a gain, through the first subscribe, which opens the stream, to numbered readings that
 * wait_frame hands out, and ends with the last unsubscribe, which closes it. The tests wait for a
 * pushed block, through wait_frame or await_delivered, before they check what it did. The last
 * test leaves the script and runs the real PortAudio layer.
 */
#include "audio/audio_input.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "audio/portaudio_layer.h"
#include "audio/scripted_library.h"

namespace velmora::audio {
namespace {

using namespace std::chrono_literals;
using namespace scripted;

AudioDeviceEntry entry(std::string id, std::string name) { return AudioDeviceEntry{std::move(id), std::move(name), "active", true}; }

// The waveform expected of a constant signal: a whole block of one byte value. Silence sits at
// 128, so 0.5 reads as 191 and -0.5 as 64.
std::vector<std::uint8_t> bytes_of(std::uint8_t b) { return std::vector<std::uint8_t>(BLOCK, b); }

// Counts lines, not occurrences: a line that holds the part twice adds one, since the comparison
// yields 0 or 1.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// A capture over a scripted library with a microphone "Mic" (two channels, 48 kHz) and a log.
struct Capture : ::testing::Test {
  std::shared_ptr<ScriptedLibrary> lib = std::make_shared<ScriptedLibrary>();
  velmora::testing::LogCapture logs;
  // Declared last and so destroyed first: whatever the capture does to its stream or logs while it
  // goes down still finds the library and the log alive.
  std::unique_ptr<AudioInput> in;
  void SetUp() override {
    // A position in this list is the device number a stream request carries: 0 and 1 are the
    // decoys, 2 is the right "Mic" and 3 is "Headset".
    lib->devices = {AudioDeviceInfo{"Mic", 0, 2, 44100.0, 0.2},  // the same name under MME
                    AudioDeviceInfo{"Mic", WASAPI, 0, 48000.0, 0.1},  // an output of that name
                    wasapi_input("Mic"), wasapi_input("Headset")};
    in = std::make_unique<AudioInput>(lib);
  }
  // A reading, waiting as long as a slow machine could need.
  AudioFrame next(std::uint64_t since) {
    // The argument is the number of the last reading the caller had, and 0 means none yet. A
    // timeout throws, so a test fails with a message instead of reading an empty optional.
    auto f = in->wait_frame(since, 10s);
    if (!f) throw std::runtime_error("no reading within 10 s");
    return *f;
  }
  // wait_frame that must come back empty, and only after its whole timeout.
  void expect_none_after_wait(std::uint64_t since) {
    // Taken before the call, so that a wait_frame that gives up early, for instance because no
    // stream is open, fails the second check.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(in->wait_frame(since, 50ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  }
};

TEST_F(Capture, NothingChosenOpensNothingAndReadersWaitOutTheirTimeout) {
  struct Case {
    const char* name;
    std::optional<AudioDeviceEntry> device;
  };
  // An entry with an empty id counts as no choice at all, so both cases must give the same state
  // and the same text.
  for (const auto& c : std::vector<Case>{{"none", std::nullopt}, {"empty entry", AudioDeviceEntry{}}}) {
    SCOPED_TRACE(c.name);
    in->configure(c.device, 1.0);
    in->subscribe();
    const AudioInputState s = in->state();
    EXPECT_FALSE(s.open);
    EXPECT_EQ(s.subscribers, 1);
    EXPECT_EQ(s.error, "No microphone chosen.");
    expect_none_after_wait(0);
    // Takes the count back to 0, so the next case's subscribe is again a first one and reports the
    // error anew. That is why two warnings are expected below.
    in->unsubscribe();
  }
  EXPECT_EQ(lib->opened(), 0u);
  // Without a choice the sound library is not even started, let alone asked for a device.
  EXPECT_EQ(lib->init_calls, 0);
  EXPECT_EQ(count_of(logs.lines(), "[edge.audio_input] WARNING: Audio input: No microphone chosen."), 2u);
  EXPECT_EQ(count_of(logs.lines(), "closed"), 0u);
}

TEST_F(Capture, OpensTheChosenInputAndPublishesEveryBlockOnce) {
  in->configure(entry("{0.0.1.00000000}.{mic}", "Mic"), 1.0);
  EXPECT_EQ(lib->opened(), 0u);  // stored only: nobody listens yet
  in->subscribe();
  ASSERT_EQ(lib->opened(), 1u);
  const InputStreamRequest r = lib->last()->request;
  EXPECT_EQ(r.device, 2);  // the WASAPI input, not the MME one or the output of that name
  EXPECT_EQ(r.channels, 2);
  EXPECT_EQ(r.rate, 48000);
  EXPECT_EQ(r.frames_per_buffer, BLOCK);
  EXPECT_DOUBLE_EQ(r.suggested_latency, 0.085);
  EXPECT_EQ(in->state().to_json().dump(),
            R"({"open":true,"device":{"id":"{0.0.1.00000000}.{mic}","name":"Mic","state":"active","active":true},)"
            R"("subscribers":1,"rate":48000,"channels":2,"error":null})");
  EXPECT_EQ(count_of(logs.lines(), "INFO: Audio input open: 'Mic' at 48000 Hz, 2 ch"), 1u);

  // Left 0.5 and right -0.5 cancel in mono.
  lib->last()->push(stereo(0.5f, -0.5f));
  // Numbering starts at 1, which leaves 0 free to mean that the reader has seen nothing.
  const AudioFrame f = next(0);
  EXPECT_EQ(f.seq, 1u);
  // Mono is the mean of the channels: (0.5 + -0.5) / 2 = 0, the middle byte 128. The level below
  // is 0 for the same reason, although neither channel is silent.
  EXPECT_EQ(f.reading->mono, bytes_of(128));
  EXPECT_EQ(f.reading->left, bytes_of(191));
  EXPECT_EQ(f.reading->right, bytes_of(64));
  EXPECT_EQ(f.reading->scalars.level, 0.0);

  // A second subscriber shares the open stream.
  in->subscribe();
  EXPECT_EQ(lib->opened(), 1u);
  lib->last()->push(stereo(0.25f, 0.25f));
  // Asking for something newer than 1 keeps the first block's reading from being returned here.
  const AudioFrame g = next(1);
  EXPECT_EQ(g.seq, 2u);
  EXPECT_NEAR(g.reading->scalars.level, 0.25, 1e-9);
  // The count goes from 2 to 1, so the stream stays open; the next unsubscribe takes it to 0 and
  // closes it.
  in->unsubscribe();
  EXPECT_TRUE(in->state().open);
  in->unsubscribe();
  const AudioInputState s = in->state();
  EXPECT_FALSE(s.open);
  // Rate and channels describe the open stream, not the chosen device, so they fall back to 0 once
  // it is closed.
  EXPECT_EQ(s.rate, 0);
  EXPECT_EQ(s.channels, 0);
  EXPECT_EQ(lib->last()->stops, 1);
  EXPECT_EQ(lib->last()->closes, 1);
  EXPECT_EQ(count_of(logs.lines(), "INFO: Audio input closed"), 1u);
}

TEST_F(Capture, ChannelsAndRateComeFromTheDeviceUpToTwoChannels) {
  struct Case {
    const char* name;
    int max_channels;
    double rate;
    int channels;
    int opened_rate;
  };
  // A device with four inputs is opened with two channels, one with a single input keeps its one.
  // The rate is cut to a whole number, not rounded: 44100.9 opens at 44100, not 44101.
  const std::vector<Case> cases = {
      {"four-channel array", 4, 48000.0, 2, 48000}, {"mono", 1, 16000.0, 1, 16000}, {"fractional rate", 2, 44100.9, 2, 44100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib->devices = {wasapi_input("Mic", c.max_channels, c.rate)};
    in->configure(entry("mic", "Mic"), 1.0);
    in->subscribe();
    const auto stream = lib->last();
    EXPECT_EQ(stream->request.channels, c.channels);
    EXPECT_EQ(stream->request.rate, c.opened_rate);
    EXPECT_EQ(in->state().channels, c.channels);
    // Samples are interleaved, so a block holds BLOCK values for each channel. The values step
    // from 0 to 0.6 and repeat, which makes the comparison of waveforms below mean more than it
    // would for a constant signal.
    Samples s(BLOCK * static_cast<std::size_t>(c.channels));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 7) * 0.1f;
    stream->push(s);
    // Asking from 0 is right in the later cases too: the close at the end of each case drops the
    // held reading, so this one comes from the stream just opened.
    const AudioFrame f = next(0);
    // A single channel is shown as left, right and mono alike.
    if (c.channels == 1) {
      EXPECT_EQ(f.reading->mono, f.reading->left);
      EXPECT_EQ(f.reading->left, f.reading->right);
    }
    in->unsubscribe();
  }
}

TEST_F(Capture, GainActsOnEveryBlockAndAChangeOfGainOrNameDoesNotReopen) {
  in->configure(entry("mic", "Mic"), 2.0);
  in->subscribe();
  lib->last()->push(stereo(0.75f, 0.75f));
  AudioFrame f = next(0);
  // 0.75 times the gain of 2 is 1.5. On a constant signal level and peak agree, so both show that
  // the gain is applied before the analysis and that no limit at 1 is set.
  EXPECT_DOUBLE_EQ(f.reading->scalars.level, 1.5);  // read unclipped
  EXPECT_DOUBLE_EQ(f.reading->scalars.peak, 1.5);
  EXPECT_EQ(f.reading->mono, bytes_of(255));  // the waveform saturates
  EXPECT_EQ(f.reading->left, bytes_of(255));

  // Same id, new name (renamed in the Sound settings) and new gain: no close, no open.
  in->configure(entry("mic", "Mic (renamed)"), 1.0);
  // Only the id decides whether a choice is a different microphone; the name shown in the state
  // still follows the new entry.
  EXPECT_EQ(lib->opened(), 1u);
  EXPECT_EQ(in->state().device->name, "Mic (renamed)");
  lib->last()->push(stereo(0.75f, 0.75f));
  // Waits past the reading made with the old gain, which is still held and would otherwise be
  // returned at once.
  f = next(f.seq);
  EXPECT_DOUBLE_EQ(f.reading->scalars.level, 0.75);
  EXPECT_EQ(f.reading->mono, bytes_of(223));

  // A gain that is not a number changes nothing, not even the choice.
  EXPECT_THROW(in->configure(entry("headset", "Headset"), std::nan("")), ValueError);
  // If the choice were taken before the gain is checked, this call would close the stream, as
  // choosing none does while someone listens.
  EXPECT_THROW(in->configure(std::nullopt, INFINITY), ValueError);
  EXPECT_EQ(lib->opened(), 1u);
  EXPECT_EQ(in->state().device->id, "mic");
  lib->last()->push(stereo(0.75f, 0.75f));
  // 0.75 again means the gain is still the 1.0 set before the two refused calls.
  EXPECT_DOUBLE_EQ(next(f.seq).reading->scalars.level, 0.75);
  EXPECT_EQ(count_of(logs.lines(), "closed"), 0u);
  in->unsubscribe();
}

// Walks an opening through the places where it can fail: starting the library, finding the host
// API, finding the device by its exact name, and opening the stream. Each must leave its own text
// in the state and the capture closed.
TEST_F(Capture, OpeningFailuresAreRecordedWithTheirTextsAndNotRetried) {
  struct Case {
    const char* name;
    std::function<void(ScriptedLibrary&)> script;
    std::string device_name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"library cannot start", [](ScriptedLibrary& l) { l.init_failure = "Host error"; }, "Mic",
       "PortAudio is not available: Host error"},
      {"no such host API", [](ScriptedLibrary& l) { l.hosts = {"MME", "Windows DirectSound"}; }, "Mic",
       "PortAudio has no Windows WASAPI host API here; it offers MME, Windows DirectSound"},
      {"two inputs of the name", [](ScriptedLibrary& l) { l.devices.push_back(wasapi_input("Mic")); }, "Mic",
       "2 audio inputs are called 'Mic'; refusing to guess which one was meant"},
      {"quote in the name",
       [](ScriptedLibrary& l) { l.devices = {wasapi_input("Bob's Mic"), wasapi_input("Bob's Mic"), wasapi_input("Bob's Mic")}; },
       "Bob's Mic", "3 audio inputs are called \"Bob's Mic\"; refusing to guess which one was meant"},
      {"unplugged", [](ScriptedLibrary&) {}, "Webcam Mic", "Webcam Mic is not available to open."},
      {"name differs in case", [](ScriptedLibrary&) {}, "mic", "mic is not available to open."},
      {"stream refused", [](ScriptedLibrary& l) { l.open_failure = "Device unavailable"; }, "Mic",
       "Could not open Mic: Device unavailable"},
      {"device without a rate", [](ScriptedLibrary& l) { l.devices = {wasapi_input("Mic", 2, 0.0)}; }, "Mic",
       "Could not open Mic: Sound analysis needs a sample rate above 0 Hz, got 0; pass the rate the capture "
       "stream opened at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own library and capture, so call counts and script settings do not carry
    // over. Only the log is shared by the cases.
    auto l = std::make_shared<ScriptedLibrary>();
    l->devices = {wasapi_input("Mic"), wasapi_input("Headset")};
    // Runs after the default devices are set, so a script can add to them or replace them.
    c.script(*l);
    AudioInput capture(l);
    capture.configure(entry("id", c.device_name), 1.0);
    capture.subscribe();
    AudioInputState s = capture.state();
    EXPECT_FALSE(s.open);
    EXPECT_EQ(s.subscribers, 1);
    EXPECT_EQ(s.error, c.error);
    // The log collects over all cases, and a count of one holds only because each case has a
    // different text. A new case needs a text of its own.
    EXPECT_EQ(count_of(logs.lines(), "WARNING: Audio input: " + c.error), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(capture.wait_frame(0, 30ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

    // Failed stays failed: more listeners and the same choice make no new attempt.
    const int attempts = l->init_calls;
    capture.subscribe();
    // The same id with another gain is not a new choice, so it gives no reason to try again.
    capture.configure(entry("id", c.device_name), 1.5);
    EXPECT_EQ(l->init_calls, attempts);
    capture.unsubscribe();
    capture.unsubscribe();
    s = capture.state();
    EXPECT_EQ(s.subscribers, 0);
    EXPECT_EQ(s.error, c.error);  // kept until an opening succeeds
    EXPECT_EQ(l->opened(), 0u);
  }
  EXPECT_EQ(count_of(logs.lines(), "closed"), 0u);
}

// The retry hangs on the count going from 0 to 1, so a listener has to leave before another can
// bring it about.
TEST_F(Capture, AFailedOpeningIsTriedAgainOnTheNextFirstSubscriberAndSuccessClearsTheError) {
  lib->init_failure = "Host error";
  in->configure(entry("mic", "Mic"), 1.0);
  in->subscribe();
  in->unsubscribe();
  lib->init_failure.reset();
  in->subscribe();
  const AudioInputState s = in->state();
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.error, std::nullopt);
  // One start that failed and one that worked: a failed start is not remembered as final.
  EXPECT_EQ(lib->init_calls, 2);
  in->unsubscribe();
}

TEST_F(Capture, AnotherChoiceWhileSubscribedReopensAndNoneCloses) {
  in->configure(entry("mic", "Mic"), 1.0);
  in->subscribe();
  const auto first = lib->last();
  in->configure(entry("headset", "Headset"), 1.0);
  ASSERT_EQ(lib->opened(), 2u);
  EXPECT_EQ(first->stops, 1);
  EXPECT_EQ(first->closes, 1);
  // "Headset" is at position 3 of the fixture's list.
  EXPECT_EQ(lib->last()->request.device, 3);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("INFO: Audio input closed"), std::string::npos);
  EXPECT_NE(lines[2].find("INFO: Audio input open: 'Headset' at 48000 Hz, 2 ch"), std::string::npos);

  // Choosing none closes the stream but keeps the listener counted, which is why one matching
  // unsubscribe is still due.
  in->configure(std::nullopt, 1.0);
  AudioInputState s = in->state();
  EXPECT_FALSE(s.open);
  EXPECT_EQ(s.device, std::nullopt);
  EXPECT_EQ(s.error, "No microphone chosen.");
  EXPECT_EQ(lib->last()->closes, 1);
  in->unsubscribe();
  in->unsubscribe();  // without a matching subscribe: stays 0, nothing more happens
  EXPECT_EQ(in->state().subscribers, 0);
  // One close for each of the two streams; the unsubscribes after that found nothing open and
  // logged nothing.
  EXPECT_EQ(count_of(logs.lines(), "Audio input closed"), 2u);

  // Without a listener a new choice is only stored.
  in->configure(entry("mic", "Mic"), 1.0);
  EXPECT_EQ(lib->opened(), 2u);
  EXPECT_EQ(in->state().device->id, "mic");
}

TEST_F(Capture, ReadersGetTheNewestReadingAndTheSequenceNeverStartsAgain) {
  in->configure(entry("mic", "Mic"), 1.0);
  in->subscribe();
  for (float v : {0.1f, 0.2f, 0.3f}) lib->last()->push(stereo(v, v));
  // Without this wait the next call could return reading 1 or 2, whichever had been published by
  // then.
  lib->last()->await_delivered(3);
  // Far behind: the newest reading at once; blocks in between are skipped.
  const AudioFrame f = next(0);
  EXPECT_EQ(f.seq, 3u);
  EXPECT_NEAR(f.reading->scalars.level, 0.3, 1e-6);
  // Reading does not use a reading up: anyone who has seen only 2 gets the same one again.
  EXPECT_EQ(next(2), f);
  expect_none_after_wait(3);  // nothing newer arrives

  // A reader already waiting is woken by the next block.
  std::optional<AudioFrame> woken;
  // The test holds whichever comes first. If the block is published before the thread waits,
  // wait_frame finds 4 newer than 3 and returns at once. The join comes before the result is read,
  // as the thread writes it.
  std::thread reader([&] { woken = in->wait_frame(3, 10s); });
  lib->last()->push(stereo(0.4f, 0.4f));
  reader.join();
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->seq, 4u);

  // Closed and reopened: no reading is held although the count is past 0, so a new reader
  // waits for the new opening's first block, which continues the count.
  in->unsubscribe();
  expect_none_after_wait(0);
  in->subscribe();
  // An open stream alone is not enough: until its first block arrives there is nothing to hand
  // out.
  expect_none_after_wait(0);
  std::thread late([&] { woken = in->wait_frame(0, 10s); });
  lib->last()->push(stereo(0.1f, 0.1f));
  late.join();
  ASSERT_TRUE(woken);
  // Four blocks came from the first stream, so this one is 5. A reader that keeps its last number
  // across a reopening therefore neither misses new blocks nor takes an old one for new.
  EXPECT_EQ(woken->seq, 5u);
  in->unsubscribe();
}

TEST_F(Capture, StatusFlagsAreLoggedAndTheBlockIsStillPublished) {
  // The status line is written at DEBUG, so at INFO the count below would be 0.
  ASSERT_TRUE(set_log_level("DEBUG"));
  in->configure(entry("mic", "Mic"), 1.0);
  in->subscribe();
  lib->last()->push(stereo(0.1f, 0.1f), STATUS_INPUT_OVERFLOW | STATUS_INPUT_UNDERFLOW);
  EXPECT_EQ(next(0).seq, 1u);
  in->unsubscribe();
  set_log_level("INFO");
  // The flags are bits and carry no order of their own; the text names underflow first although
  // overflow is written first above.
  EXPECT_EQ(count_of(logs.lines(), "DEBUG: Audio input status: input underflow, input overflow"), 1u);
}

TEST_F(Capture, ABlockThatCannotBeHandledAbortsTheStreamAndReadersTimeOut) {
  in->configure(entry("mic", "Mic"), 1.0);
  in->subscribe();
  // 2 * 512 interleaved values are 512 frames for two channels.
  lib->last()->push(Samples(2 * 512, 0.1f));  // half a block: the analysis refuses it
  lib->last()->await_delivered(1);
  EXPECT_TRUE(lib->last()->aborted);
  const AudioInputState s = in->state();
  // A failure after the opening does not show in the state: the capture still counts as open and
  // has no error. The log and the missing readings are the only signs, and the stream is closed
  // only when the last listener leaves.
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.error, std::nullopt);
  expect_none_after_wait(0);
  EXPECT_EQ(count_of(logs.lines(), "ERROR: Audio input block failed"), 1u);
  in->unsubscribe();
  EXPECT_FALSE(in->state().open);
}

TEST_F(Capture, StopAndCloseErrorsAreLoggedAndTheCaptureCountsAsClosed) {
  lib->stop_fails = true;
  lib->close_fails = true;
  in->configure(entry("mic", "Mic"), 1.0);
  in->subscribe();
  in->unsubscribe();
  EXPECT_FALSE(in->state().open);
  EXPECT_EQ(lib->last()->closes, 1);  // tried even though the stop failed
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("WARNING: Audio input close: Stream is not started"), std::string::npos);
  EXPECT_NE(lines[2].find("WARNING: Audio input close: Bad stream pointer"), std::string::npos);
  EXPECT_NE(lines[3].find("INFO: Audio input closed"), std::string::npos);
}

TEST_F(Capture, ReadersListenersAndChoicesOnManyThreadsStayConsistent) {
  // A free-running device publishes as fast as it can while readers wait, listeners come and
  // go and the choice changes, each on its own thread. Closing while a block is being
  // published must not deadlock, and no reader may see a reading older than one it had.
  lib->free_running = true;
  in->configure(entry("mic", "Mic"), 1.0);
  std::atomic<bool> done{false};
  std::atomic<int> readings{0};
  std::atomic<int> backwards{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      // Each reader keeps its own last number through all reopenings, so a count that started
      // again would show up as a step backwards.
      std::uint64_t seq = 0;
      while (!done) {
        // The short timeout brings a reader back to look at the flag even when no stream is open
        // and nothing arrives.
        if (auto f = in->wait_frame(seq, 20ms)) {
          if (f->seq <= seq || f->reading->mono.size() != BLOCK) ++backwards;
          seq = f->seq;
          ++readings;
        }
      }
    });
  }
  for (int l = 0; l < 2; ++l) {
    threads.emplace_back([&] {
      // Each subscribe has its unsubscribe, so the count must end at 0 however the two threads
      // interleave.
      for (int i = 0; i < 40; ++i) {
        in->subscribe();
        std::this_thread::yield();
        (void)in->state();
        in->unsubscribe();
      }
    });
  }
  threads.emplace_back([&] {
    // Odd rounds choose "mic" and even ones "headset", so each call is a change of device and
    // reopens the stream if anyone listens. The gain runs 1, 2, 3 and starts over.
    for (int i = 0; i < 40; ++i) in->configure(entry(i % 2 ? "mic" : "headset", i % 2 ? "Mic" : "Headset"), 1.0 + i % 3);
  });
  // Threads 0 to 2 are the readers, which run until the flag is set; joining them here would wait
  // for ever. The listeners and the chooser end by themselves.
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  in->subscribe();  // keep one stream open until the readers have seen it deliver
  while (readings < 20) std::this_thread::yield();
  // Closes while the readers are still running, so the last close also happens with waiters
  // present.
  in->unsubscribe();
  done = true;
  for (std::size_t i = 0; i < 3; ++i) threads[i].join();

  EXPECT_EQ(backwards, 0);
  const AudioInputState s = in->state();
  EXPECT_EQ(s.subscribers, 0);
  EXPECT_FALSE(s.open);
  // The list of streams belongs to the library and is read under its lock.
  std::lock_guard lock(lib->mu);
  for (const auto& stream : lib->streams) {
    // Exactly one stop and one close for each stream: none was left open, and no two threads
    // closed the same one.
    EXPECT_EQ(stream->stops, 1);
    EXPECT_EQ(stream->closes, 1);
  }
}

// Which step fails depends on the machine: PortAudio may not start, may lack the ALSA host, or may
// simply not know the invented device. Any of the three texts is accepted, but an opening that
// succeeds is not.
TEST(RealCapture, WithoutTheDeviceTheOpeningFailsClearlyAndNeverCrashes) {
  velmora::testing::LogCapture logs;
  AudioInput capture(std::make_shared<PortAudioLibrary>());
  capture.configure(AudioDeviceEntry{"alsa:Velmora test input", "Velmora test input", "active", true}, 1.0);
  capture.subscribe();
  const AudioInputState s = capture.state();
  EXPECT_FALSE(s.open);
  ASSERT_TRUE(s.error);
  const std::string& e = *s.error;
  const bool clear = e.rfind("PortAudio is not available: ", 0) == 0 ||
                     e.rfind("PortAudio has no ALSA host API here; it offers ", 0) == 0 ||
                     e == "Velmora test input is not available to open.";
  EXPECT_TRUE(clear) << e;
  EXPECT_EQ(capture.wait_frame(0, 20ms), std::nullopt);
  capture.unsubscribe();
  EXPECT_EQ(capture.state().subscribers, 0);

  // The process's one capture is built on the same layer and starts closed and unconfigured.
  const AudioInputState one = input().state();
  EXPECT_FALSE(one.open);
  EXPECT_EQ(one.subscribers, 0);
  EXPECT_EQ(one.device, std::nullopt);
}

}  // namespace
}  // namespace velmora::audio
