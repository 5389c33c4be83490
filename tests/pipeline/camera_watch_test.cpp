// The hot-plug watch on a scripted listing: when it lists, what counts as a new camera, the
// switch (remembered camera, index, saved choice, reopen) and its failures.
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/camera_watch.h"
#include "pipeline/pipeline_fixtures.h"

namespace velmora::pipeline::testing {
namespace {

const camera::Camera CAM_A{"046d", "0825", "Cam A", 0, std::string("1-1")};
const camera::Camera CAM_B{"0c45", "636d", "Cam B", 2, std::string("1-2")};
const camera::Camera CAM_C{"1bcf", "2284", "Cam C", 4, std::string("1-3")};

struct WatchRig {
  LatestSlot<std::string> cam_device{std::string("046d:0825")};
  std::atomic<int> cam_index{0};
  LatestSlot<std::vector<std::string>> seen{std::vector<std::string>{}};
  std::string choice = "preferred";
  std::atomic<double> last_frame{0.0};
  std::atomic<bool> camera_listed{true};
  LatestSlot<CameraChosenCallback> chosen;
  std::vector<std::pair<std::string, int>> saved;
  int reopens = 0, lists = 0;
  bool list_throws = false;
  std::vector<camera::Camera> cams{CAM_A};
  std::mutex mu;
  CameraWatchState state{cam_device,
                         cam_index,
                         seen,
                         [this] { return choice; },
                         last_frame,
                         camera_listed,
                         chosen,
                         [this] { ++reopens; },
                         [this] {
                           std::lock_guard lock(mu);
                           ++lists;
                           if (list_throws) throw OsError("no video4linux class folder");
                           return cams;
                         }};
  WatchRig() {
    chosen.put(CameraChosenCallback([this](const std::string& k, int i) { saved.emplace_back(k, i); }));
  }
  bool pass(double now) { return camera_watch_pass(state, now, get_logger("edge.pipeline")); }
};

TEST(CameraWatch, AWorkingCameraIsNeverTakenOverAndNothingIsListed) {
  WatchRig r;
  r.seen.put(std::vector<std::string>{"046d:0825"});
  r.cams = {CAM_A, CAM_B};
  r.last_frame = 100.0;
  for (const char* choice : {"preferred", "index", ""}) {
    r.choice = choice;
    EXPECT_FALSE(r.pass(102.9));
  }
  EXPECT_EQ(r.lists, 0);
  EXPECT_EQ(r.reopens, 0);
  // Exactly 3.0 s without a frame is not stale yet; more is.
  EXPECT_FALSE(r.pass(103.0));
  EXPECT_EQ(r.lists, 0);
  EXPECT_TRUE(r.pass(103.1));
  EXPECT_EQ(r.lists, 1);
}

TEST(CameraWatch, OnAFallbackCameraThePluggedInCameraBecomesTheCamera) {
  LogCapture logs;
  WatchRig r;
  r.choice = "fallback";
  r.last_frame = 100.0;
  r.cam_device.put(std::string("ffff:0001"));  // remembered but absent
  r.seen.put(std::vector<std::string>{"046d:0825"});
  EXPECT_FALSE(r.pass(101.0));  // listed, nothing new
  EXPECT_EQ(r.lists, 1);
  // Two cameras plugged in between two listings: the first in capture-index order wins.
  r.cams = {CAM_A, CAM_B, CAM_C};
  EXPECT_TRUE(r.pass(105.0));
  EXPECT_EQ(r.cam_device.get(), "0c45:636d");
  EXPECT_EQ(r.cam_index.load(), 2);
  EXPECT_EQ(r.saved, (std::vector<std::pair<std::string, int>>{{"0c45:636d", 2}}));
  EXPECT_EQ(r.reopens, 1);
  EXPECT_TRUE(logs.has("Camera plugged in: Cam B (0c45:636d); switching to it"));
  EXPECT_EQ(r.seen.get(), (std::vector<std::string>{"046d:0825", "0c45:636d", "1bcf:2284"}));
  // The other one only counts as seen: never switched to later.
  EXPECT_FALSE(r.pass(109.0));
  EXPECT_EQ(r.reopens, 1);
}

TEST(CameraWatch, WhileTheLatestOpeningListedNoCameraAPlugInIsLeftToTheOpening) {
  WatchRig r;
  r.camera_listed = false;
  r.cams = {CAM_B};  // plugged in since the opening's empty listing; nothing has ever delivered
  for (const char* choice : {"", "fallback", "preferred"}) {
    r.choice = choice;
    EXPECT_FALSE(r.pass(100.0));
  }
  EXPECT_EQ(r.lists, 0);
  EXPECT_EQ(r.cam_device.get(), "046d:0825");
  EXPECT_TRUE(r.saved.empty());
  EXPECT_EQ(r.reopens, 0);
  // Once an opening has listed a camera (and failed to get frames from it), a new one is taken.
  r.camera_listed = true;
  EXPECT_TRUE(r.pass(104.0));
  EXPECT_EQ(r.cam_device.get(), "0c45:636d");
}

TEST(CameraWatch, SameModelAndReplugsAreNotNewButAComebackIs) {
  WatchRig r;
  r.choice = "fallback";
  r.seen.put(std::vector<std::string>{"046d:0825"});
  camera::Camera twin = CAM_A;
  twin.index = 2;
  r.cams = {CAM_A, twin};  // a second camera of the same vid:pid
  EXPECT_FALSE(r.pass(10.0));
  r.cams = {};  // unplugged: absent from one listing
  EXPECT_FALSE(r.pass(14.0));
  r.cams = {CAM_A};  // back: new again
  EXPECT_TRUE(r.pass(18.0));
  EXPECT_EQ(r.saved.back(), (std::pair<std::string, int>{"046d:0825", 0}));
}

TEST(CameraWatch, FailuresAreLoggedAndChangeNothingElse) {
  LogCapture logs;
  WatchRig r;
  r.choice = "fallback";
  r.seen.put(std::vector<std::string>{"046d:0825"});
  r.list_throws = true;
  EXPECT_FALSE(r.pass(10.0));
  EXPECT_TRUE(logs.has("Camera watch: listing cameras failed: no video4linux class folder"));
  EXPECT_EQ(r.seen.get(), (std::vector<std::string>{"046d:0825"}));  // the previous listing stays
  // A camera plugged in during the failure is still found at the next good listing; a failing
  // save callback does not stop the switch.
  r.list_throws = false;
  r.cams = {CAM_A, CAM_B};
  r.chosen.put(CameraChosenCallback([](const std::string&, int) { throw Error("disk full"); }));
  EXPECT_TRUE(r.pass(14.0));
  EXPECT_TRUE(logs.has("Camera watch: saving the chosen camera failed: disk full"));
  EXPECT_EQ(r.cam_device.get(), "0c45:636d");
  EXPECT_EQ(r.reopens, 1);
  // No callback installed: the switch happens without saving.
  r.chosen.put(std::nullopt);
  r.cams = {CAM_A, CAM_B, CAM_C};
  EXPECT_TRUE(r.pass(18.0));
  EXPECT_EQ(r.reopens, 2);
}

TEST(CameraWatch, TheThreadPassesEveryFourSecondsAndEndsOnStop) {
  ManualClock clock;
  StopEvent stop;
  WatchRig r;
  r.choice = "fallback";
  std::thread t([&] { camera_watch_loop(r.state, clock, stop, get_logger("edge.pipeline")); });
  auto lists = [&] {
    std::lock_guard lock(r.mu);
    return r.lists;
  };
  pump_for(clock, 3.9, 0.05);
  EXPECT_EQ(lists(), 0);
  ASSERT_TRUE(pump_until(clock, [&] { return lists() == 1; }, 0.05));
  ASSERT_TRUE(pump_until(clock, [&] { return lists() == 2; }, 0.05));
  stop.set();
  t.join();
}

}  // namespace
}  // namespace velmora::pipeline::testing
