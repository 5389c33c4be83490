// The pipeline choosing the whole-body backend when the machine has no usable GPU: the probe
// refuses it, the standard body model keeps (or starts) running, and the health says why.
#include <gtest/gtest.h>

#include "pipeline/pipeline_fixtures.h"
#include "wholebody/rtmw_detector.h"

namespace velmora::pipeline {
namespace {
using testing::Harness;
using testing::pump_for;

void refusing_gpu(PipelineDeps& d) {
  wholebody::RtmwDeps wb;
  wb.probe = [] { return wholebody::GpuVerdict{false, "no CUDA device"}; };
  d.whole_body_factory = wholebody::rtmw_backend_factory(std::move(wb));
}

const char* const REASON = "the GPU body backend cannot run on this machine: no CUDA device";

TEST(WholeBodyBackendSwitch, ARefusedSwitchKeepsTheStandardModelAndSaysWhy) {
  Harness h({}, refusing_gpu);
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));
  h.set_operator("body_backend", "rtmw");
  ASSERT_TRUE(h.pump([&] {
    const auto err = p.get_health().body_error;
    return err && err->find(REASON) != std::string::npos;
  }));
  const Json health = p.get_health().to_json();
  EXPECT_EQ(health["body_model"]["backend"], "mediapipe");
  EXPECT_EQ(health["body_model"]["ready"], true);
  EXPECT_NE(health["body_model"]["error"].get<std::string>().find("staying on 'mediapipe'"), std::string::npos);
  const int detects = h.models.locked([&] { return h.models.pose_detects; });
  ASSERT_TRUE(h.pump([&] { return h.models.locked([&] { return h.models.pose_detects; }) > detects + 2; }));
  EXPECT_EQ(p.backend(), "mediapipe");

  // Back on the running model's name, the refusal is over.
  h.set_operator("body_backend", "mediapipe");
  ASSERT_TRUE(h.pump([&] { return !p.get_health().body_error.has_value(); }));
}

TEST(WholeBodyBackendSwitch, AStartOnTheRefusedBackendRunsTheStandardModel) {
  Harness h([](Json&, Json& s) { s["body_backend"] = "rtmw"; }, refusing_gpu);
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.get_health().body_ready; }));
  EXPECT_EQ(p.backend(), "mediapipe");
  const auto err = p.get_health().body_error;
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("the 'rtmw' body backend failed to initialize, running 'mediapipe' instead"), std::string::npos);
  EXPECT_NE(err->find(REASON), std::string::npos);
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));
  // The refused backend is tried again now and then (every body_retry_s = 1 s here), not on
  // every body cycle (about 75 cycles in 2.5 s). Each retry writes one "staying on" line.
  const char* const RETRY = "failed to load, staying on mediapipe";
  const int before = h.logs.count(RETRY);
  pump_for(h.clock_, 2.5);
  EXPECT_LE(h.logs.count(RETRY) - before, 4);
}

}  // namespace
}  // namespace velmora::pipeline
