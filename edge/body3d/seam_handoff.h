#pragma once
// Keeps each wrist continuous when the source of its Hand rotation changes. A side's Hand bone
// (and, when the forearm takes a share of the hand's roll, its LowerArm bone) has two writers in
// the bone solve: the hand model while its landmarks are live, the body's direction-only estimate
// otherwise. They disagree by whatever roll the body cannot see, so an instant switch would step
// the wrist by up to a half turn in one frame.
//
// Per side ("Left", then "Right"): a loss (hand -> body) crossfades at once from the last emitted
// rotation to the body's pose over handoff_blend_ms; an acquisition (body -> hand) first waits
// handoff_hysteresis_ms holding the last emitted rotation, then crossfades; a change in the
// middle of a crossfade starts from the current output; a side that reappears within
// handoff_reappear_ms is bridged from its pre-gap pose. A rate clamp (180 degrees per
// handoff_blend_ms) bounds every emitted step of the seam bones. Every other bone passes
// untouched, and a bone the solve did not emit is never added here.
//
// Built once by the frame pipeline from the `bone_solve` section (without the GPU model's
// overrides); called only on its body thread. Logs ("edge.seam_handoff") on ownership changes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logging.h"
#include "core/quat.h"

namespace velmora::body3d {

// One side's diagnostics of the latest cycle. blend: crossfade progress 0..1 (3 decimals), 0.0 on
// a bridged reappearance, none when no crossfade runs.
struct SeamTelemetry {
  std::string source = "absent";  // "absent", "body" or "hand"
  std::optional<double> blend;
  std::string reason = "absent";  // absent, acquired, lost, held, steady, glitch

  friend bool operator==(const SeamTelemetry&, const SeamTelemetry&) = default;
};

class SeamHandoff {
 public:
  // cfg: the `bone_solve` section: handoff_blend_ms (must be above 0), handoff_hysteresis_ms,
  // handoff_reappear_ms, forearm_roll_split; each a number or numeric text. A missing key throws
  // ConfigError naming it, a bad value ValueError.
  explicit SeamHandoff(const Json& cfg);

  // Both sides absent with nothing remembered.
  void reset();

  // side: a copy of its telemetry row.
  std::map<std::string, SeamTelemetry> telemetry() const;

  // Rewrites the seam bones of `bones` in place and returns the same map. sources: this cycle's
  // owner report from the bone solve; timestamp_ms: the body-cycle clock, strictly increasing.
  // An empty map resets both sides.
  BoneMap& apply(BoneMap& bones, const OwnerReport& sources, std::int64_t timestamp_ms);

  // The side's seam bone names: "<side>Hand", then "<side>LowerArm" when the split is not 0.
  std::vector<std::string> bones_for(const std::string& side) const;

  // Spherical interpolation along the shorter arc (normalised linear interpolation when the two
  // are within dot 0.9995); and the angle between two rotations in degrees, 0..180, sign-blind.
  static Quat slerp(const Quat& a, const Quat& b, double t);
  static double angle_deg(const Quat& a, const Quat& b);

 private:
  struct Side {
    std::string owner = "absent";
    std::optional<std::int64_t> hand_since;
    std::optional<std::int64_t> blend_t0;
    BoneMap anchor;
    BoneMap last;
    std::optional<std::int64_t> last_ts;
    std::optional<std::int64_t> absent_since;
    SeamTelemetry tel;
  };

  void apply_side(const std::string& side, Side& st, BoneMap& bones, const OwnerReport& sources,
                  std::int64_t ts);
  // The side's seam bones present in the map, as they stand now.
  BoneMap present_seam_bones(const std::vector<std::string>& names, const BoneMap& bones) const;

  double blend_ms_;
  double hyst_ms_;
  double reappear_ms_;
  double split_;
  std::vector<std::pair<std::string, Side>> st_;  // "Left", "Right"
  Logger log_;
};

}  // namespace velmora::body3d
