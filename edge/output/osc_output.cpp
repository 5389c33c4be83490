#include "output/osc_output.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/coords.h"
#include "core/logging.h"
#include "core/text.h"

namespace velmora::output {
namespace {

constexpr const char* WHERE = "the operator settings' 'output' section";

const Logger& log() {
  static const Logger l = get_logger("edge.osc_output");
  return l;
}

bool occluded(const body::BodyResult& body, std::size_t i) {
  return i < body.keypoints_occluded.size() && body.keypoints_occluded[i];
}

}  // namespace

OscOutput::OscOutput(RawConfigSource cfg_raw)
    : cfg_raw_(std::move(cfg_raw)), t0_(std::chrono::steady_clock::now()) {
  sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) throw OsError(std::string("Cannot create the output UDP socket: ") + std::strerror(errno));
}

OscOutput::~OscOutput() {
  if (sock_ >= 0) ::close(sock_);
}

OutputStats OscOutput::stats() const {
  OutputStats s;
  s.osc_packets = osc_packets_.load();
  s.vmc_packets = vmc_packets_.load();
  s.last_send_ts_ms = last_send_ts_ms_.load();
  std::lock_guard<std::mutex> lock(error_mu_);
  s.last_error = last_error_;
  return s;
}

bool OscOutput::send(const Bytes& packet, const std::string& host, int port, const char* kind) {
  std::string error;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
  } else {
    ssize_t n;
    do {
      n = ::sendto(sock_, packet.data(), packet.size(), 0, res->ai_addr, res->ai_addrlen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) error = std::strerror(errno);
    ::freeaddrinfo(res);
  }
  if (!error.empty()) {
    std::string text = std::string(kind) + " -> " + host + ":" + std::to_string(port) + ": " + error;
    {
      std::lock_guard<std::mutex> lock(error_mu_);
      last_error_ = text;
    }
    if (!had_error_) {
      log()->warn("Output send now failing: {}", text);
      had_error_ = true;
    }
    return false;
  }
  if (had_error_) {
    log()->info("Output send recovered ({} -> {}:{})", kind, host, port);
    had_error_ = false;
  }
  std::lock_guard<std::mutex> lock(error_mu_);
  last_error_.clear();
  return true;
}

void OscOutput::send_body(const body::BodyResult& body, const body3d::Pose3DResult& pose3d, int frame_w,
                          int frame_h, std::int64_t timestamp_ms, const BoneMap* bones, const HandsBySide* hands) {
  const std::shared_ptr<const Json> raw = cfg_raw_();
  const Json& out = json_at(*raw, "output", "the operator settings");
  const bool osc_on = json_bool(out, "osc_enabled", WHERE);
  const bool vmc_on = json_bool(out, "vmc_enabled", WHERE);
  if (!osc_on && !vmc_on) return;
  if (osc_on) send_osc(out, body, pose3d, frame_w, frame_h, hands);
  if (vmc_on) {
    if (!bones) {
      throw ValueError(
          "send_body: VMC is on and no bones were given; solve them with vmc_bone_rotations first, as the "
          "pipeline does");
    }
    send_vmc(out, pose3d, *bones);
  }
  last_send_ts_ms_ = timestamp_ms;
}

void OscOutput::send_osc(const Json& out, const body::BodyResult& body, const body3d::Pose3DResult& pose3d,
                         int frame_w, int frame_h, const HandsBySide* hands) {
  const std::string host = json_string(out, "osc_host", WHERE);
  const int port = static_cast<int>(json_int(out, "osc_port", WHERE));
  const double present = body.person_present ? 1.0 : 0.0;
  auto send_group = [&](const std::vector<Bytes>& msgs) {
    for (const Bytes& b : osc_bundles_within_mtu(msgs)) {
      if (send(b, host, port, "osc")) ++osc_packets_;
    }
  };

  std::vector<std::pair<std::string, const tracking::HandLandmarks*>> collected;
  if (hands) {
    for (const auto& [side, result] : *hands) {
      if (result && result->landmarks) collected.emplace_back(ascii_lower(side), &*result->landmarks);
    }
  }

  if (json_bool(out, "osc_send_2d", WHERE)) {
    std::vector<Bytes> two_d{osc_message_f("/velmora/person", present)};
    for (std::size_t i = 0; i < body.keypoints_px.size(); ++i) {
      if (occluded(body, i)) continue;
      const std::string base = std::string("/velmora/2d/") + body::LANDMARK_NAMES[i];
      const auto& kp = body.keypoints_px[i];
      two_d.push_back(osc_message_f(base + "/x", kp[0] / frame_w));
      two_d.push_back(osc_message_f(base + "/y", kp[1] / frame_h));
      two_d.push_back(osc_message_f(base + "/vis", kp[2]));
    }
    if (!collected.empty()) {
      std::vector<Bytes> hand_msgs;
      for (const auto& [side, points] : collected) {
        for (std::size_t i = 0; i < points->size(); ++i) {
          const std::string base = "/velmora/hand/" + side + "/" + std::to_string(i);
          hand_msgs.push_back(osc_message_f(base + "/x", (*points)[i][0]));
          hand_msgs.push_back(osc_message_f(base + "/y", (*points)[i][1]));
        }
      }
      send_group(hand_msgs);
    }
    send_group(two_d);
  }

  if (!json_bool(out, "osc_send_3d", WHERE)) return;
  std::vector<Bytes> three_d{osc_message_f("/velmora/person", present),
                             osc_message_f("/velmora/3d/valid", pose3d.valid ? 1.0 : 0.0)};
  if (pose3d.valid) {
    static constexpr const char* AXES[3] = {"x", "y", "z"};
    const Vec3 pos = camera_to_unity(pose3d.translation_m);
    for (int a = 0; a < 3; ++a) three_d.push_back(osc_message_f(std::string("/velmora/3d/position/") + AXES[a], pos[a]));
    for (int a = 0; a < 3; ++a) {
      three_d.push_back(osc_message_f(std::string("/velmora/3d/rotation/") + AXES[a], -pose3d.rotation_deg[a]));
    }
    three_d.push_back(osc_message_f("/velmora/3d/distance", pose3d.distance_m));
    three_d.push_back(osc_message_f("/velmora/3d/quality", pose3d.reproj_error_px));
    for (std::size_t i = 0; i < pose3d.keypoints_cam_m.size() && i < body::NUM_LANDMARKS; ++i) {
      if (occluded(body, i)) continue;
      const std::string base = std::string("/velmora/3d/") + body::LANDMARK_NAMES[i] + "/";
      const Vec3 p = camera_to_unity(pose3d.keypoints_cam_m[i]);
      for (int a = 0; a < 3; ++a) three_d.push_back(osc_message_f(base + AXES[a], p[a]));
      if (i < body.keypoints_px.size()) three_d.push_back(osc_message_f(base + "vis", body.keypoints_px[i][2]));
    }
  }
  send_group(three_d);
}

void OscOutput::send_vmc(const Json& out, const body3d::Pose3DResult& pose3d, const BoneMap& bones) {
  const std::string host = json_string(out, "vmc_host", WHERE);
  const int port = static_cast<int>(json_int(out, "vmc_port", WHERE));
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  const std::int64_t tracking = bones.empty() ? 0 : 1;
  std::vector<Bytes> msgs{
      osc_message("/VMC/Ext/OK", {std::int64_t{1}, std::int64_t{3}, std::int64_t{0}, tracking}),
      osc_message("/VMC/Ext/T", {t}),
  };
  if (!bones.empty()) {
    const Vec3 root = pose3d.valid ? camera_to_unity(pose3d.translation_m) : Vec3{0.0, 0.0, 0.0};
    msgs.push_back(osc_message("/VMC/Ext/Root/Pos",
                               {std::string("root"), root[0], root[1], root[2], 0.0, 0.0, 0.0, 1.0}));
    for (const auto& [name, q] : bones) {
      msgs.push_back(osc_message("/VMC/Ext/Bone/Pos", {name, 0.0, 0.0, 0.0, q.x, q.y, q.z, q.w}));
    }
  }
  if (send(osc_bundle(msgs), host, port, "vmc")) ++vmc_packets_;
}

}  // namespace velmora::output
