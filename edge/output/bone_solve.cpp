#include "output/bone_solve.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/coords.h"
#include "output/hand_frames.h"

namespace velmora::output {
namespace {

constexpr const char* WHERE = "the 'bone_solve' tuning section";

struct Segment {
  const char* bone;
  const char* parent;
  Vec3 rest;
  int from;
  int to;
};

// Processed in this order: the Hand rows come after the legs.
constexpr std::array<Segment, 12> VMC_SEGMENTS{{
    {"LeftUpperArm", "spine", {-1.0, 0.0, 0.0}, 5, 7},
    {"LeftLowerArm", "LeftUpperArm", {-1.0, 0.0, 0.0}, 7, 9},
    {"RightUpperArm", "spine", {1.0, 0.0, 0.0}, 6, 8},
    {"RightLowerArm", "RightUpperArm", {1.0, 0.0, 0.0}, 8, 10},
    {"LeftUpperLeg", "hips", {0.0, -1.0, 0.0}, 11, 13},
    {"LeftLowerLeg", "LeftUpperLeg", {0.0, -1.0, 0.0}, 13, 15},
    {"RightUpperLeg", "hips", {0.0, -1.0, 0.0}, 12, 14},
    {"RightLowerLeg", "RightUpperLeg", {0.0, -1.0, 0.0}, 14, 16},
    {"LeftHand", "LeftLowerArm", {-1.0, 0.0, 0.0}, 9, 25},
    {"RightHand", "RightLowerArm", {1.0, 0.0, 0.0}, 10, 26},
    {"LeftFoot", "LeftLowerLeg", {0.0, 0.0, 1.0}, 15, 31},
    {"RightFoot", "RightLowerLeg", {0.0, 0.0, 1.0}, 16, 32},
}};

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 mid(const Vec3& a, const Vec3& b) { return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2}; }
Vec3 neg(const Vec3& a) { return {-a[0], -a[1], -a[2]}; }
double radians(double deg) { return deg * std::numbers::pi / 180.0; }

double optional_float(const Json* bone_solve, const char* key, double fallback) {
  if (!bone_solve || !bone_solve->contains(key)) return fallback;
  return json_number(*bone_solve, key, WHERE);
}

const tracking::HandResult* hand_for(const HandsBySide* hands, const std::string& side) {
  if (!hands) return nullptr;
  for (const auto& [s, r] : *hands)
    if (s == side) return r;
  return nullptr;
}

std::optional<std::span<const Vec3>> landmarks_of(const tracking::HandResult* r) {
  if (!r || !r->landmarks) return std::nullopt;
  return std::span<const Vec3>(r->landmarks->data(), r->landmarks->size());
}

}  // namespace

bool gate_on(GateState* gate_state, const std::string& key, double v, double enter, double exit_) {
  if (!gate_state) return v >= enter;
  auto it = gate_state->find(key);
  const double threshold = (it != gate_state->end() && it->second) ? exit_ : enter;
  const bool on = v >= threshold;
  (*gate_state)[key] = on;
  return on;
}

BoneMap vmc_bone_rotations(WorldKeypoints world_kp, const body3d::Pose3DResult* pose3d, const HandsBySide* hands,
                           double aspect, const Json* bone_solve, OwnerReport* source_out, GateState* gate_state) {
  if (source_out) {
    (*source_out)["Left"] = "absent";
    (*source_out)["Right"] = "absent";
  }
  std::vector<double> vis;
  vis.reserve(world_kp.size());
  for (const auto& p : world_kp) vis.push_back(p[3]);
  double enter = VMC_MIN_VIS, exit_ = VMC_MIN_VIS;
  if (bone_solve && !bone_solve->empty()) {
    enter = json_number(*bone_solve, "vis_enter", WHERE);
    exit_ = json_number(*bone_solve, "vis_exit", WHERE);
  }
  BoneMap local;
  if (world_kp.size() < 33) return local;  // the pipeline sends 33; anything else is unusable
  if (!gate_on(gate_state, "torso", std::min({vis[5], vis[6], vis[11], vis[12]}), enter, exit_)) return local;

  const bool cam_space = pose3d && pose3d->valid && !pose3d->keypoints_cam_m.empty() &&
                         pose3d->keypoints_cam_m.size() >= world_kp.size();
  std::vector<Vec3> u;
  u.reserve(world_kp.size());
  for (std::size_t i = 0; i < world_kp.size(); ++i) {
    u.push_back(cam_space ? camera_to_unity(pose3d->keypoints_cam_m[i]) : camera_to_unity(world_kp[i]));
  }

  std::map<std::string, Quat> world_q;
  const Vec3 hip_mid = mid(u[11], u[12]);
  const Vec3 sho_mid = mid(u[5], u[6]);
  const auto right0 = v_norm(sub(u[12], u[11]));
  const auto up = v_norm(sub(sho_mid, hip_mid));
  if (!right0 || !up || (*up)[1] <= 0.0) return local;
  const auto forward = v_norm(v_cross(*right0, *up));
  if (!forward) return local;
  const Vec3 right = v_cross(*up, *forward);
  world_q["hips"] = quat_from_frame(right, *up, *forward);
  world_q["spine"] = swing_quat({0.0, 1.0, 0.0}, *up);
  local.set("Hips", world_q["hips"]);
  local.set("Spine", q_mul(q_conj(world_q["hips"]), world_q["spine"]));

  // Head: a frame from the ears and the nose, pitched up about its right axis.
  if (gate_on(gate_state, "Head", std::min({vis[0], vis[3], vis[4]}), enter, exit_)) {
    const Vec3 ear_mid = mid(u[3], u[4]);
    auto h_right = v_norm(sub(u[4], u[3]));
    auto h_fwd = v_norm(sub(u[0], ear_mid));
    if (h_fwd && h_right) {
      double pitch = optional_float(bone_solve, "head_pitch_deg", MODEL_HEAD_PITCH_DEG);
      if (cam_space) {
        if (const auto d = v_norm(ear_mid)) {
          const Quat rc = swing_quat(neg(*d), {0.0, 0.0, 1.0});
          h_fwd = q_rot(rc, *h_fwd);
          h_right = v_norm(q_rot(rc, *h_right));
          pitch = optional_float(bone_solve, "head_pitch_ray_deg", MODEL_HEAD_PITCH_RAY_DEG);
        }
      }
      if (h_right) h_fwd = v_norm(rotate_about_axis(*h_fwd, *h_right, -radians(pitch)));
    }
    if (h_right && h_fwd) {
      if (const auto h_up = v_norm(v_cross(*h_fwd, *h_right))) {
        const Vec3 fwd = v_cross(*h_right, *h_up);
        const Quat head_w = quat_from_frame(*h_right, *h_up, fwd);
        world_q["head"] = head_w;
        local.set("Head", q_mul(q_conj(world_q["spine"]), head_w));
      }
    }
  }

  for (const Segment& seg_row : VMC_SEGMENTS) {
    const std::string bone = seg_row.bone;
    auto pit = world_q.find(seg_row.parent);
    if (pit == world_q.end()) continue;
    Quat parent_w = pit->second;
    const bool hand_row = bone.size() > 4 && bone.compare(bone.size() - 4, 4, "Hand") == 0;
    if (hand_row) {
      const std::string side = bone.substr(0, bone.size() - 4);
      const tracking::HandResult* result = hand_for(hands, side);
      std::optional<HandFrame> hf;
      if (result) hf = hand_frame(side, landmarks_of(result), aspect, bone_solve);
      if (hf) {
        if (!bone_solve) {
          throw ValueError("vmc_bone_rotations: the bone_solve config section is required when hand landmarks are live");
        }
        const auto& [hseg, hnormal] = *hf;
        const int elbow = side == "Left" ? 7 : 8;
        const int wrist = side == "Left" ? 9 : 10;
        const auto f_axis = v_norm(sub(u[static_cast<std::size_t>(wrist)], u[static_cast<std::size_t>(elbow)]));
        if (!f_axis) continue;
        const Vec3 ref_up = q_rot(swing_quat(seg_row.rest, *f_axis), REST_PALM_NORMAL);
        const auto tw = twist_onto(*f_axis, ref_up, hnormal);
        const double split = json_number(*bone_solve, "forearm_roll_split", WHERE);
        if (tw && split != 0.0) {
          const double ang = twist_angle_rad(*tw, *f_axis);
          const Quat part = axis_angle_quat(*f_axis, split * ang);
          const Quat la_w = q_mul(part, parent_w);
          world_q[side + "LowerArm"] = la_w;
          if (auto ua = world_q.find(side + "UpperArm"); ua != world_q.end()) {
            local.set(side + "LowerArm", q_mul(q_conj(ua->second), la_w));
          }
          parent_w = la_w;
        }
        const auto hseg_local = v_norm(q_rot(q_conj(parent_w), hseg));
        if (!hseg_local) continue;
        Quat local_q = swing_quat(seg_row.rest, *hseg_local);
        if (tw) local_q = q_mul(local_q, axis_angle_quat(seg_row.rest, (1.0 - split) * twist_angle_rad(*tw, *f_axis)));
        local.set(bone, local_q);
        world_q[bone] = q_mul(parent_w, local_q);
        if (source_out) (*source_out)[side] = "hand";
        continue;
      }
    }
    const double v = std::min(vis[static_cast<std::size_t>(seg_row.from)], vis[static_cast<std::size_t>(seg_row.to)]);
    if (!gate_on(gate_state, bone, v, enter, exit_)) continue;
    const auto seg = v_norm(sub(u[static_cast<std::size_t>(seg_row.to)], u[static_cast<std::size_t>(seg_row.from)]));
    if (!seg) continue;
    const Quat w = swing_quat(seg_row.rest, *seg);
    world_q[bone] = w;
    local.set(bone, q_mul(q_conj(parent_w), w));
    if (hand_row && source_out) (*source_out)[bone.substr(0, bone.size() - 4)] = "body";
  }

  if (hands) {
    for (const auto& [side, result] : *hands) {
      const auto lm = landmarks_of(result);
      if (!lm || lm->size() < 21 || !local.contains(side + "Hand")) continue;
      const auto hf = hand_frame(side, lm, aspect, bone_solve);
      if (!hf) continue;
      const auto h_img = hand_image_frame(side, *hf);
      if (!h_img) continue;
      for (const auto& [name, q] : finger_rotations(side, hand_points(side, *lm, aspect), *h_img)) local.set(name, q);
    }
  }
  return local;
}

}  // namespace velmora::output
