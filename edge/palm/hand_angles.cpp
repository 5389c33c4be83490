#include "palm/hand_angles.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "core/errors.h"

namespace velmora::palm {
namespace {

constexpr double RAD_TO_DEG = 180.0 / std::numbers::pi;

// Every measure names itself and the points it needs when the set is too short.
void require_points(LandmarkSpan lm, std::size_t need, const char* measure) {
  if (lm.size() < need) {
    throw ValueError(std::string(measure) + " needs at least " + std::to_string(need) +
                     " hand landmarks, got " + std::to_string(lm.size()));
  }
}

double x(const Vec3& p) { return p[0]; }
double y(const Vec3& p) { return p[1]; }
double z(const Vec3& p) { return p[2]; }

}  // namespace

double finger_pitch_deg(LandmarkSpan lm) {
  require_points(lm, MIDDLE_TIP + 1, "finger_pitch_deg");
  const Vec3& k = lm[MIDDLE_MCP];
  const Vec3& t = lm[MIDDLE_TIP];
  const double dy = y(t) - y(k);
  // A positive horizontal leg keeps the result inside (-90, 90) and makes it the same
  // whichever side the fingertip leans to.
  const double dx = std::max(std::fabs(x(t) - x(k)), 0.000001);
  return std::atan2(dy, dx) * RAD_TO_DEG;
}

double tip_azimuth_deg(LandmarkSpan lm) {
  require_points(lm, MIDDLE_TIP + 1, "tip_azimuth_deg");
  const Vec3& w = lm[WRIST];
  const Vec3& t = lm[MIDDLE_TIP];
  return std::atan2(x(t) - x(w), y(w) - y(t)) * RAD_TO_DEG;
}

double wrist_mcp_dist(LandmarkSpan lm) {
  require_points(lm, MIDDLE_MCP + 1, "wrist_mcp_dist");
  const Vec3& w = lm[WRIST];
  const Vec3& k = lm[MIDDLE_MCP];
  return std::hypot(x(k) - x(w), y(k) - y(w));
}

double wrist_mcp_x(LandmarkSpan lm) {
  require_points(lm, MIDDLE_MCP + 1, "wrist_mcp_x");
  return x(lm[MIDDLE_MCP]) - x(lm[WRIST]);
}

double knuckle_roll_deg(LandmarkSpan lm, double aspect_hw) {
  require_points(lm, PINKY_MCP + 1, "knuckle_roll_deg");
  const Vec3& a = lm[INDEX_MCP];
  const Vec3& b = lm[PINKY_MCP];
  return std::atan2((y(b) - y(a)) * aspect_hw, x(b) - x(a)) * RAD_TO_DEG;
}

double splay_fan_deg(LandmarkSpan lm, double aspect_hw) {
  require_points(lm, PINKY_TIP + 1, "splay_fan_deg");
  const Vec3& w = lm[WRIST];
  const double ax = x(lm[INDEX_TIP]) - x(w);
  const double ay = (y(lm[INDEX_TIP]) - y(w)) * aspect_hw;
  const double bx = x(lm[PINKY_TIP]) - x(w);
  const double by = (y(lm[PINKY_TIP]) - y(w)) * aspect_hw;
  const double na = std::hypot(ax, ay);
  const double nb = std::hypot(bx, by);
  if (na < 0.000000001 || nb < 0.000000001) return 0.0;
  double c = (ax * bx + ay * by) / (na * nb);
  // Rounding can push the cosine of (anti)parallel rays just past +-1.
  c = std::max(std::min(c, 1.0), -1.0);
  return std::acos(c) * RAD_TO_DEG;
}

double tip_depth(LandmarkSpan lm) {
  require_points(lm, MIDDLE_TIP + 1, "tip_depth");
  return z(lm[MIDDLE_TIP]) - z(lm[WRIST]);
}

}  // namespace velmora::palm
