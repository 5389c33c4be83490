#include "output/hand_frames.h"

#include <array>
#include <cmath>

namespace velmora::output {
namespace {

constexpr int HL_WRIST = 0;
constexpr int HL_THUMB_MCP = 2;
constexpr int HL_INDEX_MCP = 5;
constexpr int HL_MIDDLE_MCP = 9;
constexpr int HL_PINKY_MCP = 17;
constexpr double SQRT_HALF = 0.7071067811865476;

constexpr std::array<std::pair<const char*, int>, 5> FINGERS{
    {{"Thumb", 1}, {"Index", 5}, {"Middle", 9}, {"Ring", 13}, {"Little", 17}}};
constexpr std::array<const char*, 3> FINGER_PARTS{"Proximal", "Intermediate", "Distal"};

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

Vec3 rest_axis(const std::string& side) { return side == "Left" ? Vec3{-1.0, 0.0, 0.0} : Vec3{1.0, 0.0, 0.0}; }

}  // namespace

std::vector<Vec3> hand_points(const std::string& /*side*/, std::span<const Vec3> hand_lm, double aspect) {
  std::vector<Vec3> u;
  u.reserve(hand_lm.size());
  for (const Vec3& p : hand_lm) u.push_back({p[0] * aspect, -p[1], -p[2] * aspect});
  return u;
}

std::optional<HandFrame> hand_frame(const std::string& side, std::optional<std::span<const Vec3>> hand_lm,
                                    double aspect, const Json* bone_solve) {
  if (!hand_lm || hand_lm->size() <= static_cast<std::size_t>(HL_PINKY_MCP)) return std::nullopt;
  const std::vector<Vec3> u = hand_points(side, *hand_lm, aspect);
  const auto direction = v_norm(sub(u[HL_MIDDLE_MCP], u[HL_WRIST]));
  if (!direction) return std::nullopt;
  const Vec3 across = sub(u[HL_PINKY_MCP], u[HL_INDEX_MCP]);
  auto normal = side == "Right" ? v_norm(v_cross(across, *direction)) : v_norm(v_cross(*direction, across));
  if (!normal) return std::nullopt;
  if (!bone_solve) return HandFrame{*direction, *normal};

  const auto a = v_norm({(*direction)[0], (*direction)[1], 0.0});
  const double span = std::hypot(u[HL_MIDDLE_MCP][0] - u[HL_WRIST][0], u[HL_MIDDLE_MCP][1] - u[HL_WRIST][1]);
  if (!a || !(span > 1e-9)) return HandFrame{*direction, *normal};
  const double tx = u[HL_THUMB_MCP][0] - u[HL_WRIST][0];
  const double ty = u[HL_THUMB_MCP][1] - u[HL_WRIST][1];
  const double lever = ((*a)[0] * ty - (*a)[1] * tx) / span;
  const bool toward = side == "Right" ? lever > 0 : lever < 0;
  const double lever_min = json_number(*bone_solve, "chirality_lever_min", "the 'bone_solve' tuning section");
  if (std::fabs(lever) >= lever_min && toward != ((*normal)[2] > 0)) {
    const Vec3 turned{(*normal)[0], (*normal)[1], -(*normal)[2]};
    const double along = v_dot(turned, *direction);
    if (auto candidate = v_norm(sub(turned, scale(*direction, along)))) normal = candidate;
  }
  return HandFrame{*direction, *normal};
}

std::optional<Quat> hand_image_frame(const std::string& side, const HandFrame& hf) {
  const auto& [direction, normal] = hf;
  const auto up = v_norm(sub(normal, scale(direction, v_dot(normal, direction))));
  if (!up) return std::nullopt;
  const Quat live = quat_from_frame(direction, *up, v_cross(direction, *up));
  const Vec3 rest = rest_axis(side);
  const Quat rest_q = quat_from_frame(rest, REST_PALM_NORMAL, v_cross(rest, REST_PALM_NORMAL));
  return q_mul(live, q_conj(rest_q));
}

BoneMap finger_rotations(const std::string& side, std::span<const Vec3> u, const Quat& hand_world_q) {
  BoneMap out;
  if (u.size() < 21) return out;
  const Vec3 rest = rest_axis(side);
  const Vec3 thumb_rest{rest[0] * SQRT_HALF, 0.0, SQRT_HALF};
  for (const auto& [finger, b] : FINGERS) {
    const Vec3 rest_dir = std::string_view(finger) == "Thumb" ? thumb_rest : rest;
    Quat parent = hand_world_q;
    for (int i = 0; i < 3; ++i) {
      const auto seg = v_norm(sub(u[static_cast<std::size_t>(b + i + 1)], u[static_cast<std::size_t>(b + i)]));
      if (!seg) break;
      const auto local = v_norm(q_rot(q_conj(parent), *seg));
      if (!local) break;
      const Quat q = swing_quat(rest_dir, *local);
      out.set(side + finger + FINGER_PARTS[static_cast<std::size_t>(i)], q);
      parent = q_mul(parent, q);
    }
  }
  return out;
}

}  // namespace velmora::output
