// The whole-body runner's person detector and pose tool on sessions that answer synthetic
// tensors: what each model is given and how its answer is decoded into frame pixels.
#include <gtest/gtest.h>

#include "wholebody/body_depth.h"
#include "wholebody/fakes.h"
#include "wholebody/wholebody_runner.h"

namespace velmora::wholebody {
namespace {

using testing::FakeFactory;
using testing::FakeSession;
using testing::float_tensor;

struct Rig {
  gpu::Tensor dets = float_tensor({1, 0, 5}, 0.0f);
  std::optional<gpu::Tensor> labels;
  // SimCC peaks: per point (x bin, y bin, z bin), the x and y peak heights.
  std::map<int, std::array<int, 3>> peaks;
  float peak_x = 0.8f, peak_y = 0.7f;
  int z_bins = 64;
  bool short_pose_output = false;
  FakeFactory factory{[this](const std::filesystem::path& model, const gpu::ProviderChain&) {
    if (model.filename() == "det.onnx") {
      return std::make_unique<FakeSession>(
          std::vector<std::string>{"images"}, std::vector<std::string>{"dets", "labels"},
          std::vector<std::string>{"CUDAExecutionProvider"}, [this](const gpu::NamedTensors&, int) {
            gpu::NamedTensors out;
            out["dets"] = dets;
            if (labels) out["labels"] = *labels;
            return out;
          });
    }
    return std::make_unique<FakeSession>(
        std::vector<std::string>{"input"}, std::vector<std::string>{"simcc_x", "simcc_y", "simcc_z"},
        std::vector<std::string>{"CUDAExecutionProvider"}, [this](const gpu::NamedTensors&, int) {
          gpu::NamedTensors out;
          out["simcc_x"] = float_tensor({1, 133, 576}, 0.0f);
          out["simcc_y"] = float_tensor({1, 133, short_pose_output ? 10 : 768}, 0.0f);
          out["simcc_z"] = float_tensor({1, short_pose_output ? 17 : 133, z_bins}, 0.0f);
          for (int k = 0; k < 133; ++k) {
            const auto p = peaks.count(k) ? peaks.at(k) : std::array<int, 3>{288, 384, z_bins / 2};
            const auto row = static_cast<std::size_t>(k);
            out["simcc_x"].floats()[row * 576 + static_cast<std::size_t>(p[0])] = peak_x;
            if (!short_pose_output) {
              out["simcc_y"].floats()[row * 768 + static_cast<std::size_t>(p[1])] = peak_y;
              out["simcc_z"].floats()[row * static_cast<std::size_t>(z_bins) + static_cast<std::size_t>(p[2])] = 1.0f;
            }
          }
          return out;
        });
  }};
  std::unique_ptr<WholeBodyRunner> runner =
      make_session_runner(factory, RunnerFiles{"/m/det.onnx", "/m/pose.onnx"}, {{"CUDAExecutionProvider", {}}});
  FakeSession& det() { return *factory.made.at(0); }
  FakeSession& pose() { return *factory.made.at(1); }
};

const cv::Mat FRAME(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));

TEST(WholeBodyRunner, PersonDetectorLetterboxesAndKeepsConfidentPeople) {
  Rig rig;
  rig.dets = float_tensor({1, 3, 5}, 0.0f);
  rig.dets.floats() = {100, 50, 200, 300, 0.9f,  // a person
                       10,  10, 20,  20,  0.3f,  // too unsure
                       300, 100, 400, 300, 0.8f};  // not a person (label 1)
  rig.labels = float_tensor({1, 3}, 0.0f);
  rig.labels->floats()[2] = 1.0f;
  const std::vector<Box> boxes = rig.runner->detect(FRAME);
  ASSERT_EQ(boxes.size(), 1u);
  // The 1280×720 frame reaches the detector at half size: boxes come back doubled.
  EXPECT_EQ(boxes[0], (Box{200, 100, 400, 600}));
  const gpu::Tensor& in = rig.det().runs.at(0).at("images");
  EXPECT_EQ(in.shape, (std::vector<std::int64_t>{1, 3, 640, 640}));
  const std::size_t plane = 640u * 640u;
  EXPECT_FLOAT_EQ(in.floats()[0], 10.0f);                      // blue plane, raw 0..255
  EXPECT_FLOAT_EQ(in.floats()[2 * plane], 30.0f);              // red plane
  EXPECT_FLOAT_EQ(in.floats()[plane - 1], 114.0f);             // the grey below the picture

  rig.dets = float_tensor({1, 0, 5}, 0.0f);
  rig.labels.reset();
  EXPECT_TRUE(rig.runner->detect(FRAME).empty());
  rig.dets = float_tensor({1, 4}, 0.0f);
  EXPECT_THROW(rig.runner->detect(FRAME), ValueError);
}

TEST(WholeBodyRunner, PoseToolDecodesSimccIntoFramePixelsAndDepth) {
  Rig rig;
  // Box 240×320 centred on (520, 260): grown by the padding it is 300×400, so one input pixel
  // is 1/0.96 frame pixels.
  rig.peaks[5] = {2 * (144 + 48), 2 * 192, 32};
  rig.peaks[9] = {2 * 144, 2 * (192 - 96), 48};
  const PoseOutput out = rig.runner->pose(FRAME, {{400, 100, 640, 420}});
  ASSERT_EQ(out.people, 1u);
  ASSERT_EQ(out.points.size(), 133u * 2);
  EXPECT_NEAR(out.points[0], 520.0, 1e-9);
  EXPECT_NEAR(out.points[1], 260.0, 1e-9);
  EXPECT_NEAR(out.points[5 * 2], 520.0 + 48 / 0.96, 1e-9);
  EXPECT_NEAR(out.points[9 * 2 + 1], 260.0 - 96 / 0.96, 1e-9);
  EXPECT_FLOAT_EQ(static_cast<float>(out.scores[0]), 0.7f);  // the smaller peak
  // The middle depth bin is the hip centre's depth; bin 48 of 64 lies a quarter range behind.
  EXPECT_NEAR(correct_z(out.depth[5]), 0.0, 1e-9);
  EXPECT_NEAR(correct_z(out.depth[9]), 0.25 * Z_RANGE, 1e-9);

  const gpu::Tensor& in = rig.pose().runs.at(0).at("input");
  EXPECT_EQ(in.shape, (std::vector<std::int64_t>{1, 3, 384, 288}));
  EXPECT_NEAR(in.floats()[192 * 288 + 144], (30.0 - 123.675) / 58.395, 1e-5);  // red first
}

TEST(WholeBodyRunner, PoseToolEdgeAnswers) {
  Rig rig;
  const PoseOutput none = rig.runner->pose(FRAME, {});
  EXPECT_EQ(none.people, 0u);
  EXPECT_TRUE(rig.pose().runs.empty());
  EXPECT_THROW(rig.runner->pose(FRAME, {{600, 300, 600, 300}}), ValueError);  // a box without size
  rig.short_pose_output = true;
  EXPECT_THROW(rig.runner->pose(FRAME, {{400, 100, 640, 420}}), ValueError);
  EXPECT_EQ(rig.runner->pose_input_size(), (std::pair<int, int>{288, 384}));
  // The tools name their files and hold the sessions every call runs on.
  EXPECT_EQ(rig.runner->det_model().onnx_model, "/m/det.onnx");
  EXPECT_EQ(rig.runner->pose_model().onnx_model, "/m/pose.onnx");
  EXPECT_EQ(rig.runner->det_model().session.get(), &rig.det());
  EXPECT_EQ(rig.runner->pose_model().session->providers().at(0), "CUDAExecutionProvider");
}

}  // namespace
}  // namespace velmora::wholebody
