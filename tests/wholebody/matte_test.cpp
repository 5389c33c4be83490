// The matting model over a session that answers synthetic tensors, its file fetch, and the
// matte thread's one-slot behaviour and rate record.
#include <fstream>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "gpu/providers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "wholebody/fakes.h"
#include "wholebody/matte_thread.h"
#include "wholebody/rvm_matte.h"

namespace velmora::wholebody {
namespace {

using testing::FakeFactory;
using testing::FakeSession;
using testing::float_tensor;

// The digest of the text "model-bytes".
const std::string MODEL_BYTES = "model-bytes";
// The hash helper reads a file, so the text goes through a temporary one. Expected digests in the
// tests are computed from the text this way, which means changing MODEL_BYTES needs no other edit.
std::string digest_of(const std::string& text) {
  velmora::testing::TempDir d;
  return sha256_file_hex(d.write("x", text));
}

// An empty sha leaves the model unpinned, and the empty model_url makes the fetch fall back to
// RVM_RELEASE plus the model name. The two short sides fix the ratios checked below: 270 / 720 =
// 0.375.
Json matte_cfg(const std::string& sha, const std::string& device = "cpu") {
  return Json{{"model", "rvm.onnx"},         {"model_url", ""},          {"device", device},
              {"encoder_short_side_px", 270}, {"input_short_side_px", 720}, {"model_sha256", sha}};
}

// The matting model's session: alpha 0.25 at the input's size, each state output a 1×2×1×1
// tensor holding the run's number, so the next run shows which states it was given.
std::unique_ptr<FakeSession> rvm_session(std::vector<std::string> providers = {"CPUExecutionProvider"},
                                         std::function<bool(int)> fails = {}) {
  // The input names must match what the model check looks for, since a session lacking them is
  // refused after an unpinned download. "fgr" is declared as an output but never answered, so a
  // caller that reads it from the result finds no entry.
  return std::make_unique<FakeSession>(
      std::vector<std::string>{"src", "r1i", "r2i", "r3i", "r4i", "downsample_ratio"},
      std::vector<std::string>{"fgr", "pha", "r1o", "r2o", "r3o", "r4o"}, std::move(providers),
      [fails](const gpu::NamedTensors& in, int run) {
        // Runs count from 1, because FakeSession stores the inputs before it calls this. A run
        // that throws is therefore recorded too and uses up its number.
        if (fails && fails(run)) throw std::runtime_error("device lost");
        // The shape is batch, channels, height, width, so entries 2 and 3 carry the input's size
        // over to the alpha.
        const auto& src = in.at("src").shape;
        gpu::NamedTensors out;
        out["pha"] = float_tensor({1, 1, src[2], src[3]}, 0.25f);
        // Two channels set these states apart from the 1×1×1×1 zeros of a fresh start, by shape as
        // well as by value. Run 2 answers tensors filled with 2.0, and a later run that is fed 2.0
        // was given run 2's states.
        for (const char* r : {"r1o", "r2o", "r3o", "r4o"}) out[r] = float_tensor({1, 2, 1, 1}, static_cast<float>(run));
        return out;
      });
}

// Everything an RvmMatte needs from outside, with switches for each way it can fail. The lambdas
// capture this, so a Rig must stay where it was built, and it must outlive the model made from it,
// which is given the factory's address.
struct Rig {
  velmora::testing::TempDir dir;
  // The switches are declared after the factory but read only when a session is created, so a test
  // can set them at any time before the model opens its file. An open failure takes precedence
  // over the wrong graph.
  FakeFactory factory{[this](const std::filesystem::path&, const gpu::ProviderChain&) {
    if (open_failure) throw std::runtime_error(*open_failure);
    if (not_the_model) {
      return std::make_unique<FakeSession>(std::vector<std::string>{"input"}, std::vector<std::string>{"output"},
                                           providers, [](const gpu::NamedTensors&, int) { return gpu::NamedTensors{}; });
    }
    return rvm_session(providers, fails);
  }};
  bool not_the_model = false;  // the file opens as some other graph
  std::optional<std::string> open_failure;  // the runtime cannot open the file at all
  std::vector<std::string> providers{"CPUExecutionProvider"};
  std::function<bool(int)> fails;
  int downloads = 0;
  std::chrono::seconds timeout{0};
  std::string url;
  // Writes to whatever path it is given, which lets the tests see the partial name being used. The
  // stream is a temporary, so the bytes are flushed and the file closed before this returns. It
  // creates no directory: the models directory has to exist by then.
  ModelDownload download = [this](const std::string& u, const std::filesystem::path& dest, std::chrono::seconds t) {
    ++downloads;
    url = u;
    timeout = t;
    std::ofstream(dest, std::ios::binary) << MODEL_BYTES;
  };
  // The runtime's set-up: counted, and failing with `setup_failure` when one is given.
  int setups = 0;
  std::optional<std::string> setup_failure;
  RuntimeSetup setup = [this] {
    ++setups;
    if (setup_failure) throw std::runtime_error(*setup_failure);
  };
  // A test that wants another download or setup must replace the member before calling this, as
  // the interrupted download below does. The models directory sits inside the rig's own temporary
  // directory, so rigs share no files.
  RvmMatte make(const Json& cfg) { return RvmMatte(cfg, dir.path() / "models", &factory, download, setup); }
};

// Sizes are brought to a short side of at most 720 and then to even numbers, at least 2: 1279×719
// becomes 1278×718, 1×1 becomes 2×2, and 1920×1080 is scaled by 720 / 1080 to 1280×720. The alpha
// comes back at the frame's own size whatever the model was fed.
TEST(RvmMatte, InputSizeRatioAndAlphaSize) {
  Rig rig;
  RvmMatte m = rig.make(matte_cfg(digest_of(MODEL_BYTES)));
  ASSERT_TRUE(m.initialize());
  struct Case {
    int w, h, mw, mh;
  };
  for (const Case c : {Case{1280, 720, 1280, 720}, {1279, 719, 1278, 718}, {1, 1, 2, 2}, {1920, 1080, 1280, 720}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(m.input_size(c.w, c.h), cv::Size(c.mw, c.mh));
    const auto alpha = m.matte(cv::Mat(c.h, c.w, CV_8UC3, cv::Scalar(10, 20, 30)));
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->type(), CV_32FC1);
    EXPECT_EQ(alpha->size(), cv::Size(c.w, c.h));
    EXPECT_FLOAT_EQ(alpha->at<float>(0, 0), 0.25f);
    const auto& src = rig.factory.made[0]->runs.back().at("src");
    // The tensor puts height before width, the reverse of cv::Size, so mh and mw swap places here.
    EXPECT_EQ(src.shape, (std::vector<std::int64_t>{1, 3, c.mh, c.mw}));
  }
  // The ratio is 270 over the short side, capped at 1: 270 / 720 = 0.375, 270 / 1080 = 0.25, and
  // 270 / 100 = 2.7 becomes 1.
  EXPECT_FLOAT_EQ(m.downsample_ratio({1280, 720}), 0.375f);
  EXPECT_FLOAT_EQ(m.downsample_ratio({1920, 1080}), 0.25f);
  EXPECT_FLOAT_EQ(m.downsample_ratio({200, 100}), 1.0f);

  // The blob is planar RGB scaled to 0..1 (from a BGR frame).
  const auto& src = rig.factory.made[0]->runs.back().at("src").floats();
  // The last case was the 1920×1080 frame, fed at 1280×720, so each colour plane has that many
  // values. The frame is a single colour, which resizing leaves unchanged, so the first value of a
  // plane stands for the whole plane.
  const std::size_t plane = 1280u * 720u;
  // The frame is B 10, G 20, R 30. Red comes first in the blob, then green one plane on and blue
  // two planes on.
  EXPECT_FLOAT_EQ(src[0], 30.0f / 255.0f);
  EXPECT_FLOAT_EQ(src[plane], 20.0f / 255.0f);
  EXPECT_FLOAT_EQ(src[2 * plane], 10.0f / 255.0f);
}

TEST(RvmMatte, StatesCarryAndStartFreshOnResetAndSizeChange) {
  Rig rig;
  rig.fails = [](int run) { return run == 3; };
  RvmMatte m = rig.make(matte_cfg(digest_of(MODEL_BYTES)));
  ASSERT_TRUE(m.initialize());
  const cv::Mat a(720, 1280, CV_8UC3, cv::Scalar::all(0));
  const cv::Mat b(480, 640, CV_8UC3, cv::Scalar::all(0));
  // Shows the state a run was given, not what it answered. One of the four states stands for them
  // all, and the run number is turned into an index from 0; failed runs are in the list too, so
  // the numbers match the comments below.
  auto state_of = [&](int run) {
    const gpu::Tensor& r = rig.factory.made[0]->runs[static_cast<std::size_t>(run - 1)].at("r3i");
    return std::pair<std::vector<std::int64_t>, float>{r.shape, r.floats()[0]};
  };
  // What a fresh start looks like: a single zero. Carried states have two channels and a run
  // number, so the comparison cannot confuse the two.
  const std::pair<std::vector<std::int64_t>, float> zeros{{1, 1, 1, 1}, 0.0f};
  velmora::testing::LogCapture logs;
  ASSERT_TRUE(m.matte(a));                // run 1: zeros
  ASSERT_TRUE(m.matte(a));                // run 2: run 1's states
  EXPECT_FALSE(m.matte(a));               // run 3 fails: states kept
  EXPECT_TRUE(logs.has("Matting inference failed: device lost"));
  ASSERT_TRUE(m.matte(a));                // run 4: still run 2's states
  ASSERT_TRUE(m.matte(b));                // run 5: a new size starts afresh
  // The frame size stays the same from run 5 to run 6, so only this reset can account for the
  // zeros in run 6; without it the run would be given 5.0.
  m.reset();
  ASSERT_TRUE(m.matte(b));                // run 6: zeros after reset
  EXPECT_EQ(state_of(1), zeros);
  EXPECT_EQ(state_of(2), (std::pair<std::vector<std::int64_t>, float>{{1, 2, 1, 1}, 1.0f}));
  EXPECT_EQ(state_of(4), (std::pair<std::vector<std::int64_t>, float>{{1, 2, 1, 1}, 2.0f}));
  EXPECT_EQ(state_of(5), zeros);
  EXPECT_EQ(state_of(6), zeros);

  m.close();
  // Drops the earlier failure message, so the last check covers only what happens after close: a
  // closed model answers nothing and does not log an error for each frame.
  logs.clear();
  EXPECT_FALSE(m.ready());
  EXPECT_FALSE(m.matte(a));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(RvmMatte, AHalfPrecisionModelIsFedHalfValuesAndGivesASinglePrecisionAlpha) {
  velmora::testing::TempDir dir;
  // With the file already in place and no digest configured, initialization needs neither a
  // download nor a runtime set-up, which is why both can be null below.
  dir.write("models/rvm.onnx", "a model");
  // Half-precision bit patterns: 0x3C00 has exponent 15, equal to the bias, and no fraction,
  // giving 1.0; 0x3400 has exponent 13, giving 2^-2 = 0.25. Being static, they can be used in the
  // lambdas without a capture.
  static constexpr gpu::Half HALF_ONE{0x3C00}, HALF_QUARTER{0x3400};
  FakeFactory factory([](const std::filesystem::path&, const gpu::ProviderChain&) {
    auto s = std::make_unique<FakeSession>(
        std::vector<std::string>{"src", "r1i", "r2i", "r3i", "r4i", "downsample_ratio"},
        std::vector<std::string>{"fgr", "pha", "r1o", "r2o", "r3o", "r4o"}, std::vector<std::string>{"CPUExecutionProvider"},
        [](const gpu::NamedTensors& in, int) {
          const auto& src = in.at("src").shape;
          gpu::NamedTensors out;
          out["pha"] = gpu::Tensor{{1, 1, src[2], src[3]}, std::vector<gpu::Half>(static_cast<std::size_t>(src[2] * src[3]), HALF_QUARTER)};
          for (const char* r : {"r1o", "r2o", "r3o", "r4o"}) out[r] = gpu::Tensor{{1, 1, 1, 1}, std::vector<gpu::Half>{HALF_ONE}};
          return out;
        });
    // One type for each input, in the order of the input names. The last belongs to
    // downsample_ratio, which stays in single precision while the image and the states are half.
    s->types = {gpu::ElementType::Float16, gpu::ElementType::Float16, gpu::ElementType::Float16,
                gpu::ElementType::Float16, gpu::ElementType::Float16, gpu::ElementType::Float32};
    return s;
  });
  velmora::testing::LogCapture logs;
  RvmMatte m(matte_cfg(""), dir / "models", &factory, nullptr, nullptr);
  ASSERT_TRUE(m.initialize());
  EXPECT_TRUE(logs.has("Matting model ready: rvm.onnx (cpu, float16)")) << logs.text();
  // The second run is needed to see the states the model answered go back in; the first is given
  // only zeros.
  for (int run = 0; run < 2; ++run) {
    const auto alpha = m.matte(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255)));
    ASSERT_TRUE(alpha) << logs.text();
    EXPECT_EQ(alpha->type(), CV_32FC1);
    // The last pixel of the 48×64 alpha, which shows that the conversion to single precision
    // reaches the end of the buffer.
    EXPECT_FLOAT_EQ(alpha->at<float>(47, 63), 0.25f);
  }
  const auto& runs = factory.made.at(0)->runs;
  // The image and the zero states in half precision (red 255 is 1.0), the ratio in single; the
  // next run gets the half states the model gave back.
  const auto& src = std::get<std::vector<gpu::Half>>(runs[0].at("src").data);
  EXPECT_EQ(src.at(0), HALF_ONE);
  // Index 48 × 64 = 3072 is the first value of the green plane, which is zero in a pure red frame.
  EXPECT_EQ(src.at(48 * 64), gpu::Half{0});
  EXPECT_EQ(std::get<std::vector<gpu::Half>>(runs[0].at("r1i").data), std::vector<gpu::Half>{gpu::Half{0}});
  EXPECT_TRUE(std::holds_alternative<std::vector<float>>(runs[0].at("downsample_ratio").data));
  EXPECT_EQ(std::get<std::vector<gpu::Half>>(runs[1].at("r4i").data), std::vector<gpu::Half>{HALF_ONE});
}

// The runtime is set up before the model's session opens, whatever the device; a set-up that
// fails is the initialization's failure, before anything is fetched or opened.
TEST(RvmMatte, InitializeSetsTheRuntimeUpFirst) {
  for (const std::string device : {"cpu", "cuda"}) {
    SCOPED_TRACE(device);
    Rig rig;
    // CUDA has to be among the active providers, or the cuda round would be refused as a fallback
    // to the CPU.
    rig.providers = {"CUDAExecutionProvider", "CPUExecutionProvider"};
    RvmMatte m = rig.make(matte_cfg(digest_of(MODEL_BYTES), device));
    ASSERT_TRUE(m.initialize());
    EXPECT_EQ(rig.setups, 1);

    Rig refused;
    refused.setup_failure = "cannot register /stack/nvidia/cudnn/lib with the library loader";
    velmora::testing::LogCapture logs;
    RvmMatte n = refused.make(matte_cfg(digest_of(MODEL_BYTES), device));
    EXPECT_FALSE(n.initialize());
    EXPECT_FALSE(n.ready());
    // Exactly one error line, carrying the set-up's own message, so a failure is reported once and
    // with its cause.
    EXPECT_EQ(logs.count(spdlog::level::err,
                         "Matting model failed to initialize: cannot register /stack/nvidia/cudnn/lib with the library loader"),
              1);
    EXPECT_EQ(refused.downloads, 0);
    EXPECT_TRUE(refused.factory.made.empty());
  }
}

TEST(RvmMatte, CudaDeviceRefusesASessionThatFellBackToTheCpu) {
  Rig rig;
  velmora::testing::LogCapture logs;
  // The rig's sessions report only the CPU provider by default, which is how a runtime that
  // quietly dropped CUDA looks from outside.
  RvmMatte m = rig.make(matte_cfg(digest_of(MODEL_BYTES), "cuda"));
  EXPECT_FALSE(m.initialize());
  EXPECT_FALSE(m.ready());
  EXPECT_TRUE(logs.has("Matting model failed to initialize: RVM.session is NOT on CUDA (active providers: "
                       "['CPUExecutionProvider']). Silent CPU fallback -- refusing to run."));
  // The CPU provider stays in the chain that is asked for, so the session does open; the refusal
  // comes from reading the session's active providers afterwards.
  EXPECT_EQ(rig.factory.chains.at(0).at(0).name, "CUDAExecutionProvider");
  EXPECT_EQ(rig.factory.chains.at(0).at(1).name, "CPUExecutionProvider");
}

// A model file on disk that the runtime cannot open and that is not the pinned model is named
// damaged, with the remedy; a file that is the model keeps the runtime's own failure.
TEST(RvmMatte, ADamagedFileOnDiskIsNamedWithItsRemedy) {
  {
    Rig rig;
    rig.dir.write("models/rvm.onnx", "cut short");
    rig.open_failure = "Protobuf parsing failed";
    velmora::testing::LogCapture logs;
    RvmMatte m = rig.make(matte_cfg(digest_of(MODEL_BYTES)));
    EXPECT_FALSE(m.initialize());
    EXPECT_EQ(logs.count(spdlog::level::err, "Matting model failed to initialize: the matting model " +
                                                 (rig.dir.path() / "models/rvm.onnx").string() + " is damaged (it has SHA-256 " +
                                                 digest_of("cut short") + ", expected " + digest_of(MODEL_BYTES) +
                                                 " (rtmw.matte.model_sha256)); press Download RTMW to download it again"),
              1);
  }
  {
    Rig rig;
    // The bytes match the pinned digest, so the file is not to blame and the message must not tell
    // the user to download it again.
    rig.dir.write("models/rvm.onnx", MODEL_BYTES);
    rig.open_failure = "out of memory";
    velmora::testing::LogCapture logs;
    RvmMatte m = rig.make(matte_cfg(digest_of(MODEL_BYTES)));
    EXPECT_FALSE(m.initialize());
    EXPECT_EQ(logs.count(spdlog::level::err, "Matting model failed to initialize: out of memory"), 1);
  }
}

TEST(RvmMatte, FetchIsCheckedAndNeverLeavesAPartialFileUnderTheFinalName) {
  {
    Rig rig;  // present: no download
    rig.dir.write("models/rvm.onnx", "anything");
    RvmMatte m = rig.make(matte_cfg(""));
    EXPECT_TRUE(m.initialize());
    EXPECT_EQ(rig.downloads, 0);
  }
  {
    Rig rig;  // absent: downloaded with a time limit, checked, renamed
    RvmMatte m = rig.make(matte_cfg(digest_of(MODEL_BYTES)));
    EXPECT_TRUE(m.initialize());
    EXPECT_EQ(rig.downloads, 1);
    // The configured URL is empty, so the address is built from the release base and the model's
    // file name.
    EXPECT_EQ(rig.url, std::string(RVM_RELEASE) + "rvm.onnx");
    EXPECT_EQ(rig.timeout, std::chrono::seconds(120));
    EXPECT_TRUE(std::filesystem::is_regular_file(rig.dir / "models/rvm.onnx"));
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "models/rvm.onnx.part"));
  }
  {
    Rig rig;  // a damaged download is discarded
    velmora::testing::LogCapture logs;
    // The rig's download writes MODEL_BYTES while the configuration pins other text, so the digest
    // check has to fail after a complete download.
    RvmMatte m = rig.make(matte_cfg(digest_of("other bytes")));
    EXPECT_FALSE(m.initialize());
    EXPECT_TRUE(logs.has("the downloaded matting model rvm.onnx has SHA-256 " + digest_of(MODEL_BYTES) + ", expected " +
                         digest_of("other bytes") + " (rtmw.matte.model_sha256); the file was discarded"));
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "models/rvm.onnx"));
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "models/rvm.onnx.part"));
  }
  {
    Rig rig;  // an interrupted download leaves only the partial file
    rig.download = [](const std::string&, const std::filesystem::path& dest, std::chrono::seconds) {
      std::ofstream(dest, std::ios::binary) << "mod";
      throw std::runtime_error("connection stalled past the time limit");
    };
    velmora::testing::LogCapture logs;
    RvmMatte m = rig.make(matte_cfg(digest_of(MODEL_BYTES)));
    EXPECT_FALSE(m.initialize());
    EXPECT_TRUE(logs.has("Matting model failed to initialize: connection stalled"));
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "models/rvm.onnx"));
    EXPECT_TRUE(std::filesystem::exists(rig.dir / "models/rvm.onnx.part"));
  }
  {
    Rig rig;  // no digest: the download is opened on the CPU as the model, and its digest logged
    velmora::testing::LogCapture logs;
    RvmMatte m = rig.make(matte_cfg(""));
    EXPECT_EQ(m.ensure_file(), rig.dir / "models/rvm.onnx");
    EXPECT_EQ(rig.downloads, 1);
    // With no digest to compare, opening the file is the check, and it takes one session, on the
    // CPU chain.
    ASSERT_EQ(rig.factory.chains.size(), 1u);
    EXPECT_EQ(rig.factory.chains[0], gpu::device_providers("cpu"));
    EXPECT_TRUE(logs.has("Matting model rvm.onnx has SHA-256 " + digest_of(MODEL_BYTES) +
                         "; set rtmw.matte.model_sha256 to it to pin this file"));
    EXPECT_TRUE(logs.has("Matting model saved: "));
  }
  {
    Rig rig;  // no digest and a file that is some other graph: refused, nothing kept
    // That graph has a single input called "input", so all six expected names are missing and the
    // message lists each of them.
    rig.not_the_model = true;
    RvmMatte m = rig.make(matte_cfg(""));
    try {
      m.ensure_file();
      // Reached only if ensure_file returns without throwing, which would otherwise let the test
      // pass without comparing any message.
      ADD_FAILURE() << "another graph was kept as the matting model";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "the downloaded matting model rvm.onnx from " + std::string(RVM_RELEASE) +
                                           "rvm.onnx is not a Robust Video Matting model: it has no input src, r1i, "
                                           "r2i, r3i, r4i, downsample_ratio; the file was discarded");
    }
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "models/rvm.onnx"));
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "models/rvm.onnx.part"));
  }
  {
    // No digest and nothing to open the file with: refused before any download.
    Rig rig;
    RvmMatte m(matte_cfg(""), rig.dir.path() / "models", nullptr, rig.download, rig.setup);
    try {
      m.ensure_file();
      ADD_FAILURE() << "fetched a file nothing could check";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot be checked: rtmw.matte.model_sha256 is empty"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(rig.downloads, 0);
  }
  Rig rig;
  Json bad = matte_cfg("");
  bad["model"] = "../escape.onnx";
  // A model name that climbs out of the models directory is refused by the constructor itself,
  // before any file is touched.
  EXPECT_THROW(rig.make(bad), ValueError);
}

// ---------------------------------------------------------------------------------------------
// The matte thread

struct ThreadRig {
  // Atomic because the test moves the clock while the matte thread may be reading it. The thread
  // object is declared last and so is destroyed first, while the clock, the mutex and the list its
  // callbacks use still exist.
  std::atomic<double> now{100.0};
  std::shared_ptr<testing::HeldMatte> model = std::make_shared<testing::HeldMatte>();
  std::mutex mu;
  std::vector<std::int64_t> delivered;
  std::unique_ptr<MatteThread> t;
  explicit ThreadRig(std::int64_t interval = 1) {
    t = std::make_unique<MatteThread>(interval, [this] { return now.load(); });
    t->set_model(model);
  }
  void sink() {
    // Runs on the matte thread while the test reads the list through got(), hence the lock on both
    // sides.
    t->set_sink([this](const cv::Mat& alpha, std::int64_t ts) {
      EXPECT_EQ(alpha.type(), CV_32FC1);
      const std::lock_guard lock(mu);
      delivered.push_back(ts);
    });
  }
  std::vector<std::int64_t> got() {
    const std::lock_guard lock(mu);
    return delivered;
  }
  static cv::Mat frame() { return cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(1)); }
  // Offers one frame and waits until the thread has taken it.
  void feed(std::int64_t ts) {
    // The count is read before the offer; read afterwards, it could already include this frame and
    // the wait would run to its deadline. Returning means the frame has left the slot, so the next
    // offer cannot replace it, but its matte may still be under way.
    const std::int64_t before = t->frames_taken();
    t->offer(frame(), ts);
    ASSERT_TRUE(testing::eventually([&] { return t->frames_taken() > before; }));
  }
};

TEST(MatteThread, OffersAreDroppedWhileOffOrWithoutASink) {
  ThreadRig rig;
  rig.sink();
  rig.t->offer(ThreadRig::frame(), 1);  // off
  rig.t->switch_on(true);
  rig.t->set_sink({});
  rig.t->offer(ThreadRig::frame(), 2);  // no sink
  // Stopping first settles the counts, so a frame that was wrongly accepted could not be taken
  // after the checks.
  EXPECT_TRUE(rig.t->stop());
  EXPECT_EQ(rig.t->frames_taken(), 0);
  EXPECT_EQ(rig.model->calls_now(), 0);
}

TEST(MatteThread, TheNewestFrameWinsWhileTheModelIsBusy) {
  ThreadRig rig;
  rig.sink();
  rig.t->switch_on(true);
  rig.model->hold_calls();
  rig.t->offer(ThreadRig::frame(), 1);
  // Frame 1 must have left the slot before the others are offered, or frame 2 would replace it
  // there. While the model is held, 3 replaces 2 and 4 replaces 3, leaving 1 and 4.
  ASSERT_TRUE(rig.model->wait_inside());
  for (std::int64_t ts : {2, 3, 4}) rig.t->offer(ThreadRig::frame(), ts);
  rig.model->release();
  ASSERT_TRUE(testing::eventually([&] { return rig.got().size() == 2; }));
  EXPECT_EQ(rig.got(), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(rig.model->calls_now(), 2);
}

TEST(MatteThread, IntervalMattesEveryNthFrameTaken) {
  // An interval below 1 behaves as 1 and mattes every frame. With 2, the first frame taken is
  // skipped and the second matted, giving 2, 4 and 6.
  for (std::int64_t interval : {0, -3, 2}) {
    SCOPED_TRACE(interval);
    ThreadRig rig(interval);
    rig.sink();
    rig.t->switch_on(true);
    for (std::int64_t ts = 1; ts <= 6; ++ts) rig.feed(ts);
    ASSERT_TRUE(testing::eventually([&] { return rig.got().size() == (interval == 2 ? 3u : 6u); }));
    rig.t->stop();
    EXPECT_EQ(rig.got(), interval == 2 ? (std::vector<std::int64_t>{2, 4, 6}) : (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  }
}

TEST(MatteThread, RateRecordCountsTheLastSecondAndTheLongestGap) {
  ThreadRig rig;
  rig.sink();
  EXPECT_FALSE(rig.t->stats());  // off: none, never a zero
  rig.t->switch_on(true);
  EXPECT_EQ(rig.t->stats(), (std::pair<int, double>{0, 0.0}));
  int n = 0;
  for (double at : {0.0, 0.25, 0.75}) {
    rig.now = 100.0 + at;
    rig.feed(++n);
    // Taking a frame is not enough here: its matte must be through before the clock moves, or it
    // could be recorded at the next time.
    ASSERT_TRUE(testing::eventually([&] { return rig.got().size() == static_cast<std::size_t>(n); }));
  }
  rig.now = 100.875;
  auto s = rig.t->stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, 3);
  // The mattes are at 100.0, 100.25 and 100.75, with gaps of 250 and 500 ms; the 125 ms since the
  // last one is shorter. Reading the record starts the longest gap afresh, so the next read gives
  // 0 while the count stays at 3.
  EXPECT_NEAR(s->second, 500.0, 1e-9);
  s = rig.t->stats();
  EXPECT_EQ(s->first, 3);
  EXPECT_EQ(s->second, 0.0);
  rig.now = 101.0;  // the matte at 100.0 is exactly 1.0 s old: it counts
  EXPECT_EQ(rig.t->stats()->first, 3);
  rig.now = 101.01;
  // The matte at 100.0 is now 1.01 s old and falls out, leaving those at 100.25 and 100.75.
  EXPECT_EQ(rig.t->stats()->first, 2);

  // A failed matte neither counts nor ends a gap; switching clears the record.
  rig.model->fail = true;
  rig.feed(++n);
  EXPECT_EQ(rig.t->stats()->first, 2);
  rig.t->switch_on(false);
  EXPECT_FALSE(rig.t->stats());
  rig.t->switch_on(true);
  EXPECT_EQ(rig.t->stats(), (std::pair<int, double>{0, 0.0}));
  // One reset for each of the three switches, on, off and on again, so the model does not carry
  // states from one period into the next.
  EXPECT_EQ(rig.model->resets_now(), 3);
}

TEST(MatteThread, AFailingSinkIsLoggedAndMattesGoOn) {
  ThreadRig rig;
  velmora::testing::LogCapture logs;
  std::atomic<int> calls{0};
  rig.t->set_sink([&](const cv::Mat&, std::int64_t) {
    ++calls;
    throw std::runtime_error("encoder gone");
  });
  rig.t->switch_on(true);
  for (std::int64_t ts = 1; ts <= 3; ++ts) rig.feed(ts);
  ASSERT_TRUE(testing::eventually([&] { return calls.load() == 3; }));
  // The message is logged after the sink has thrown, so the third call can be counted before its
  // line appears; it needs a wait of its own.
  ASSERT_TRUE(testing::eventually([&] { return logs.count("The silhouette could not be handed on: encoder gone") == 3; }));
  // The rate counts mattes made, including those the sink failed to pass on.
  EXPECT_EQ(rig.t->stats()->first, 3);
}

TEST(MatteThread, StopFinishesTheMatteUnderWayAndDropsTheSlot) {
  ThreadRig rig;
  rig.sink();
  rig.t->switch_on(true);
  rig.model->hold_calls();
  rig.t->offer(ThreadRig::frame(), 1);
  ASSERT_TRUE(rig.model->wait_inside());
  rig.t->offer(ThreadRig::frame(), 2);
  // The stop is requested while the model is still held. Released first, the thread could finish
  // frame 1 and take frame 2 from the slot before it learned of the stop.
  rig.t->request_stop();
  rig.model->release();
  EXPECT_TRUE(rig.t->stop(20.0));
  EXPECT_EQ(rig.got(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(rig.model->calls_now(), 1);
  EXPECT_TRUE(rig.t->stop());  // idempotent
}

}  // namespace
}  // namespace velmora::wholebody
