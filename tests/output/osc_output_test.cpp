#include "output/osc_output.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora::output {
namespace {

// A UDP receiver on a loopback port.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Receiver() { ::close(fd_); }
  int port() const { return port_; }
  // The sizes of the datagrams that have arrived (loopback delivers before sendto returns).
  std::vector<std::size_t> drain() {
    std::vector<std::size_t> sizes;
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      sizes.push_back(static_cast<std::size_t>(n));
      last_.assign(buf, static_cast<std::size_t>(n));
    }
    return sizes;
  }
  const std::string& last() const { return last_; }

 private:
  int fd_;
  int port_;
  std::string last_;
};

struct OutputFixture : ::testing::Test {
  Receiver osc, vmc;
  Json cfg;
  OscOutput out{[this] { return std::make_shared<const Json>(cfg); }};

  void SetUp() override {
    cfg = Json::object();
    cfg["output"] = Json{{"osc_enabled", true}, {"osc_host", "127.0.0.1"}, {"osc_port", osc.port()},
                         {"osc_send_2d", true}, {"osc_send_3d", true}, {"vmc_enabled", true},
                         {"vmc_host", "localhost"}, {"vmc_port", vmc.port()}, {"spout_enabled", false},
                         {"spout_size", "1280x720"}, {"spout_fps", 30}};
  }

  static body::BodyResult full_body() {
    body::BodyResult b;
    b.person_present = true;
    for (std::size_t i = 0; i < body::NUM_LANDMARKS; ++i) b.keypoints_px.push_back({100.0 + i, 200.0, 0.9});
    b.keypoints_occluded.assign(body::NUM_LANDMARKS, false);
    return b;
  }
  static body3d::Pose3DResult valid_pose() {
    body3d::Pose3DResult p;
    p.valid = true;
    p.translation_m = {0.1, -0.2, 2.5};
    p.distance_m = 2.5;
    p.keypoints_cam_m.assign(body::NUM_LANDMARKS, Vec3{0.0, 0.0, 2.5});
    return p;
  }
  static tracking::HandResult hand() {
    tracking::HandResult h;
    h.hand_present = true;
    h.landmarks = tracking::HandLandmarks{};
    return h;
  }
};

TEST_F(OutputFixture, FullCycleSendsTheDatagramsInOrderWithinTheMtu) {
  auto left = hand(), right = hand();
  HandsBySide hands{{"Left", &left}, {"Right", &right}};
  BoneMap bones{{"Hips", Quat{}}};
  out.send_body(full_body(), valid_pose(), 1280, 720, 1700000000123, &bones, &hands);
  EXPECT_EQ(osc.drain(), (std::vector<std::size_t>{1456, 1448, 256, 1440, 1448, 1156, 1464, 1460, 1440, 1320}));
  EXPECT_EQ(vmc.drain().size(), 1u);
  auto s = out.stats();
  EXPECT_EQ(s.osc_packets, 10);
  EXPECT_EQ(s.vmc_packets, 1);
  EXPECT_EQ(s.last_send_ts_ms, 1700000000123);
  EXPECT_EQ(s.last_error, "");
}

TEST_F(OutputFixture, SmallCycles) {
  auto left = hand();
  HandsBySide one{{"Left", &left}};
  cfg["output"]["osc_send_3d"] = false;
  cfg["output"]["vmc_enabled"] = false;
  out.send_body(body::BodyResult{}, body3d::Pose3DResult{}, 1280, 720, 1, nullptr, &one);
  EXPECT_EQ(osc.drain(), (std::vector<std::size_t>{1456, 88, 44}));  // one hand, then "/velmora/person"

  cfg["output"]["osc_send_2d"] = false;
  cfg["output"]["osc_send_3d"] = true;
  cfg["output"]["vmc_enabled"] = true;
  BoneMap empty;
  out.send_body(full_body(), body3d::Pose3DResult{}, 1280, 720, 2, &empty);
  EXPECT_EQ(osc.drain(), (std::vector<std::size_t>{76}));  // person + 3d/valid 0
  EXPECT_EQ(vmc.drain(), (std::vector<std::size_t>{80}));  // OK (1,3,0,0) and T only
}

TEST_F(OutputFixture, OccludedLandmarksAreLeftOutOfBothGroups) {
  auto b = full_body();
  b.keypoints_occluded[body::LEFT_WRIST] = true;
  b.keypoints_occluded.resize(20);  // landmarks beyond the flags stay published
  cfg["output"]["osc_send_3d"] = false;
  cfg["output"]["vmc_enabled"] = false;
  out.send_body(b, valid_pose(), 1280, 720, 3);
  const auto sizes = osc.drain();
  std::size_t total = 0;
  for (auto s : sizes) total += s;
  out.send_body(full_body(), valid_pose(), 1280, 720, 4);
  std::size_t full = 0;
  for (auto s : osc.drain()) full += s;
  // left_wrist/x, /y and /vis: three messages of 36 bytes (28-byte address, tags, float), each
  // with its 4-byte size in the bundle.
  EXPECT_EQ(full - total, 3u * 40u);
}

TEST_F(OutputFixture, BothOffSendsNothingAndVmcWithoutBonesIsAnErrorAfterOsc) {
  cfg["output"]["osc_enabled"] = false;
  cfg["output"]["vmc_enabled"] = false;
  out.send_body(full_body(), valid_pose(), 1280, 720, 5);
  EXPECT_TRUE(osc.drain().empty());
  EXPECT_EQ(out.stats().last_send_ts_ms, 0);

  cfg["output"]["osc_enabled"] = true;
  cfg["output"]["vmc_enabled"] = true;
  EXPECT_THROW(out.send_body(full_body(), valid_pose(), 1280, 720, 6), ValueError);
  EXPECT_EQ(osc.drain().size(), 7u);  // the OSC cycle went out first
  EXPECT_EQ(out.stats().last_send_ts_ms, 0);
}

TEST_F(OutputFixture, FailuresShowInStatsAndRecover) {
  // The socket does not enable broadcast, so a broadcast destination fails locally.
  cfg["output"]["osc_host"] = "255.255.255.255";
  cfg["output"]["osc_send_3d"] = false;
  BoneMap empty;
  out.send_body(body::BodyResult{}, body3d::Pose3DResult{}, 1280, 720, 7, &empty);
  auto s = out.stats();
  EXPECT_EQ(s.osc_packets, 0);
  EXPECT_EQ(s.vmc_packets, 1);
  EXPECT_EQ(s.last_error, "");  // the VMC success after it cleared the shared text
  EXPECT_EQ(s.last_send_ts_ms, 7);

  cfg["output"]["vmc_enabled"] = false;
  out.send_body(body::BodyResult{}, body3d::Pose3DResult{}, 1280, 720, 8);
  EXPECT_EQ(out.stats().last_error.rfind("osc -> 255.255.255.255:" + std::to_string(osc.port()) + ": ", 0), 0u);
  EXPECT_EQ(out.stats().last_send_ts_ms, 8);

  cfg["output"]["osc_host"] = "127.0.0.1";
  out.send_body(body::BodyResult{}, body3d::Pose3DResult{}, 1280, 720, 9);
  EXPECT_EQ(out.stats().last_error, "");
  EXPECT_EQ(out.stats().osc_packets, 1);
}

TEST_F(OutputFixture, VmcCarriesRootAndBonesInMapOrder) {
  cfg["output"]["osc_enabled"] = false;
  BoneMap bones{{"Hips", Quat{0, 0, 0, 1}}, {"Spine", Quat{0.1, 0.2, 0.3, 0.9}}};
  out.send_body(full_body(), valid_pose(), 1280, 720, 10, &bones);
  ASSERT_EQ(vmc.drain().size(), 1u);
  const std::string& d = vmc.last();
  const auto root = d.find("/VMC/Ext/Root/Pos");
  const auto hips = d.find("Hips");
  const auto spine = d.find("Spine");
  ASSERT_NE(root, std::string::npos);
  EXPECT_LT(root, hips);
  EXPECT_LT(hips, spine);
}

}  // namespace
}  // namespace velmora::output
