/*
 * Takes one camera frame through body, hand, face and gesture work and sends out the results. A
 * frame follows one of two roads: the body-only road publishes hands and face and ends idle, the
 * other tracks a single controlling hand and, if that hand is presented, runs pose, cursor, click
 * and palm gestures in that order. Both roads end in the same message and picture senders, the
 * idle one with default results and freshly reset engines. Body results arrive through hand-off
 * slots, so a frame may be paired with a body result computed from an earlier one. Hand and face
 * jobs on the pools are collected before the frame ends, and stage times gather into a periodic
 * log line.
 */
#include "pipeline/frame_path.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "palm/hand_angles.h"
#include "settings/config.h"

namespace velmora::pipeline {

// ---- road choice and gesture switches ---------------------------------------------------------

bool switch_on(const Json& raw, const char* key) {
  return settings::json_truthy(json_at(raw, key, "the operator settings"));
}

// Takes a new settings snapshot for each key and stops at the first switch that is on, so a save
// in between can be seen halfway through the list.
bool gestures_selected(const RawConfigSource& raw) {
  for (const char* key :
       {"gesture_cursor_enabled", "gesture_click_enabled", "gesture_wave_enabled", "gesture_rotate_enabled"}) {
    if (switch_on(*raw(), key)) return true;
  }
  return false;
}

// With the whole-body backend the gesture switches decide: one selected gesture is enough to leave
// the body-only road. Otherwise body_landmarks_enabled decides alone and the gesture switches are
// not consulted.
bool body_only_road(const RawConfigSource& raw, bool whole_body) {
  if (whole_body) return !gestures_selected(raw);
  return switch_on(*raw(), "body_landmarks_enabled");
}

// ---- gesture routing ---------------------------------------------------------------------------

palm::GestureResult route_gestures(const palm::PoseResult& pose, const std::function<bool()>& wave_on,
                                          const std::function<bool()>& rotate_on, PalmSteps& steps) {
  // Without an open palm all three engines are cleared or idled and the switches are not even
  // read.
  if (pose.hand_state != palm::HAND_STATE_OPEN_PALM) {
    steps.stroke_reset();
    steps.press_idle();
    steps.dial_idle();
    return {};
  }
  // Each switch is read once, ahead of the branches, so the whole decision for this frame rests on
  // one answer per switch.
  const bool wave = wave_on();
  const bool rotate = rotate_on();
  if (pose.splayed) {
    // A splayed palm belongs to the dial, so rotate wins here even when wave is also on, and the
    // press detector idles.
    if (rotate) {
      steps.stroke_update();
      steps.press_idle();
      return steps.dial_update();
    }
    // Splayed with wave alone yields no result, yet the stroke detector is still fed. With an open
    // palm it is updated whenever either switch is on and reset when both are off.
    if (wave) {
      steps.stroke_update();
    } else {
      steps.stroke_reset();
    }
    steps.press_idle();
    steps.dial_idle();
    return {};
  }
  // An open palm that is not splayed belongs to the press, the mirror of the dial case: with both
  // switches on, the splay alone picks which of the two engines may answer.
  if (wave) {
    steps.stroke_update();
    steps.dial_idle();
    return steps.press_update();
  }
  if (rotate) {
    steps.stroke_update();
  } else {
    steps.stroke_reset();
  }
  steps.press_idle();
  steps.dial_idle();
  return {};
}

// ---- dispatch ----------------------------------------------------------------------------------

void dispatch_frame(const interaction::ClickResult& click, const palm::GestureResult& gesture,
                    const interaction::CursorResult& cursor, const PipelineCallbacks& cb) {
  // The position is tested as well as the flag because it is an optional that is dereferenced
  // here.
  if (click.click_active && click.click_position) cb.on_click((*click.click_position)[0], (*click.click_position)[1]);
  if (gesture.recognized && !gesture.action.empty()) cb.on_gesture(gesture.action);
  if (cursor.visible && cursor.engaged) cb.on_cursor_move(cursor.x, cursor.y);
}

// ---- stage timing ------------------------------------------------------------------------------

FrameTiming::FrameTiming(std::function<std::pair<double, double>()> rates, Logger log)
    : rates_(std::move(rates)), log_(std::move(log)) {
  samples_.reserve(WINDOW);
}

// Marks come in seconds and are stored as differences in milliseconds: t0 = 10.000 and t_body =
// 10.002 give 2.0. The order of the eight values must match COLUMNS, since the log pairs them by
// index. Returns true on the call that fills the window and writes the line, false otherwise.
bool FrameTiming::record(double t0, double t_body, double t_roi, double t_hand, double t_engines, double t_end,
                         double cam_read_ms, double loop_interval_ms) {
  samples_.push_back({cam_read_ms, (t_body - t0) * 1000.0, (t_roi - t_body) * 1000.0, (t_hand - t_roi) * 1000.0,
                      (t_engines - t_hand) * 1000.0, (t_end - t_engines) * 1000.0, (t_end - t0) * 1000.0,
                      loop_interval_ms});
  if (samples_.size() < WINDOW) return false;
  std::vector<std::array<double, 8>> batch;
  // The swap leaves samples_ empty and without its storage, hence the second reserve.
  batch.swap(samples_);
  samples_.reserve(WINDOW);
  std::string detail;
  for (std::size_t c = 0; c < 8; ++c) {
    double sum = 0.0, mx = batch.front()[c];
    for (const auto& s : batch) {
      sum += s[c];
      mx = std::max(mx, s[c]);
    }
    if (c != 0) detail += " | ";
    // Average with one decimal, maximum with none: samples 2, 4 and 9 print as 5.0/9.
    detail += fmt::format("{}={:.1f}/{:.0f}", COLUMNS[c], sum / static_cast<double>(batch.size()), mx);
  }
  const auto [fps, delivered] = rates_();
  log_->info("TIMING (avg/max ms, {} frames, {:.1f} fps, cam {:.1f}/s delivered): {}", batch.size(), fps, delivered,
             detail);
  return true;
}

// ---- the path ----------------------------------------------------------------------------------

namespace {

// The pointer leads into `hand`, so it is valid only while that result lives and is not
// overwritten. Null means there is nothing to track: no hand present, or a hand without landmarks.
const tracking::HandLandmarks* landmarks_of(const tracking::HandResult& hand) {
  return hand.hand_present && hand.landmarks ? &*hand.landmarks : nullptr;
}

std::optional<palm::LandmarkSpan> span_of(const tracking::HandLandmarks* lm) {
  if (!lm) return std::nullopt;
  return palm::LandmarkSpan(*lm);
}

// Matches the exact spellings "Left" and "Right"; anything else, the empty string included,
// becomes "none".
std::string lower_side(const std::string& side) { return side == "Left" ? "left" : side == "Right" ? "right" : "none"; }

// The real engines behind the routing's six calls.
class EnginePalmSteps : public PalmSteps {
 public:
  // Keeps references to the parts and the hand result, so the object must not outlive the frame
  // that built it. Without a region the side is "none".
  EnginePalmSteps(FramePathParts& p, const tracking::HandResult& hand, const std::optional<interaction::RoiResult>& roi,
                  std::optional<double> wrist_y, int w, int h, std::int64_t ts)
      : p_(p), hand_(hand), lm_(landmarks_of(hand)), wrist_y_(wrist_y), w_(w), h_(h), ts_(ts),
        side_(roi ? roi->active_hand : "none") {}
  void stroke_update() override {
    p_.gesture.update(lm_, hand_.hand_present, hand_.palm_width_px, false, p_.camera_horizon_rad.load(), w_, ts_);
  }
  void stroke_reset() override { p_.gesture.reset(); }
  palm::GestureResult press_update() override {
    return p_.wave.update(span_of(lm_), hand_.hand_present, side_, wrist_y_, ts_);
  }
  void press_idle() override { p_.wave.idle(); }
  palm::GestureResult dial_update() override {
    // The cast forces a floating-point ratio: 720 by 1280 gives 0.5625, where integer division
    // would give 0.
    return p_.rotate.update(span_of(lm_), hand_.hand_present, side_, static_cast<double>(h_) / w_, ts_);
  }
  void dial_idle() override { p_.rotate.idle(); }

 private:
  FramePathParts& p_;
  const tracking::HandResult& hand_;
  const tracking::HandLandmarks* lm_;
  std::optional<double> wrist_y_;
  int w_, h_;
  std::int64_t ts_;
  std::string side_;
};

}  // namespace

// `parts` is moved from first, so the later initializers read p_ and log_ instead. Both must
// therefore be initialized before timing_, which follows the order of declaration in the class.
FramePath::FramePath(FramePathParts parts)
    : p_(std::move(parts)), log_(get_logger("edge.pipeline")), timing_(p_.rates, log_) {}

// Returns a job to be passed to collect_face, or nothing when the face is switched off or no crop
// is found. In both empty cases it publishes null, so readers do not keep seeing the last face.
std::optional<FramePath::FaceFuture> FramePath::submit_face(const body::BodyResult& body, const cv::Mat& frame, int w,
                                                            int h, std::int64_t ts) {
  if (!switch_on(*p_.raw(), "body_face_landmarks_enabled")) {
    p_.body_face.put(nullptr);
    return std::nullopt;
  }
  const auto box = p_.face_follow.crop(body, w, h, ts);
  if (!box) {
    p_.body_face.put(nullptr);
    return std::nullopt;
  }
  // The frame is shared by reference and only read; the tracker stays alive with the job.
  return p_.face_pool.submit([tracker = p_.face_tracker, frame, box, ts] { return tracker->update(frame, box, ts); });
}

// Blocks until the face job is done; an empty future returns at once and publishes nothing, as
// submit_face has already done so. The future is emptied after its single get.
void FramePath::collect_face(std::optional<FaceFuture>& fut, std::int64_t ts) {
  if (!fut) return;
  const double t = p_.mono_s();
  const tracking::FaceResult res = fut->get();
  fut.reset();
  // The follower is fed every collected result, also one too old to publish.
  p_.face_follow.feed(res, ts);
  const double fresh_ms = json_number(p_.face_cfg, "fresh_max_ms", "face");
  // The result carries the time of its inference, which may lie before this frame. With a limit of
  // 200 ms, ts 5000 and an inference at 4850 is 150 ms old and published; one at 4700 is replaced
  // by null.
  const bool fresh = res.face_present && static_cast<double>(ts - res.inference_ts_ms) <= fresh_ms;
  p_.body_face.put(fresh ? std::make_shared<const tracking::FaceResult>(res) : nullptr);
  // The time measured here is mostly the wait for the job, not the inference itself, which may
  // have overlapped other work.
  p_.face_meter.tick(1, fresh ? 1 : 0, (p_.mono_s() - t) * 1000.0);
}

// `hand` and `roi` are outputs for the idle messages and pictures, left as the caller made them
// when no hand is found.
void FramePath::body_hands_and_face(const body::BodyResult& body, const cv::Mat& frame, int w, int h,
                                    std::int64_t ts, tracking::HandResult& hand, interaction::RoiResult& roi) {
  if (p_.whole_body()) {
    // The body thread published the backend's own hands; no hand inference runs here.
    const auto hands = p_.body_hands.get().value_or(nullptr);
    if (hands) {
      // With two hands the one visited last stays in `hand`. Only the side is filled in, as there
      // is no crop to report here.
      for (const auto& [side, r] : *hands) {
        hand = r;
        roi.active_hand = lower_side(side);
      }
    }
    auto fut = submit_face(body, frame, w, h, ts);
    collect_face(fut, ts);
    return;
  }
  if (!switch_on(*p_.raw(), "body_hand_landmarks_enabled")) {
    // An empty map replaces the previous hands, so readers see that there are none rather than the
    // last ones tracked.
    p_.body_hands.put(std::make_shared<const HandsMap>());
    auto fut = submit_face(body, frame, w, h, ts);
    collect_face(fut, ts);
    return;
  }
  // Ties each job to its side and crop, since the result is harvested in a later loop and
  // published under that side.
  struct Pending {
    std::string side;
    std::future<tracking::HandResult> fut;
    interaction::RoiResult roi;
  };
  std::vector<Pending> pending;
  const double t = p_.mono_s();
  for (const char* side : {"Left", "Right"}) {
    const auto box = p_.hand_follow.at(side)->crop(body, side, w, h, ts);
    if (!box) continue;  // the follower has reset itself
    interaction::RoiResult r;
    r.crop_x1 = (*box)[0];
    r.crop_y1 = (*box)[1];
    r.crop_w = (*box)[2];
    r.crop_h = (*box)[3];
    r.active_hand = lower_side(side);
    auto tracker = p_.hands_body.at(side);
    // The job takes its own copies of the crop and the frame header, as it runs after this loop
    // iteration has ended.
    const tracking::CropWindow crop = *box;
    pending.push_back(
        {side, p_.hand_pool.submit([tracker, frame, crop, ts] { return tracker->update(frame, crop, ts); }), r});
  }
  // The face starts after the hands and overlaps their harvest.
  auto face_fut = submit_face(body, frame, w, h, ts);
  // Read after both hand jobs are under way; the same limit applies to either side.
  const double fresh_ms = json_number(p_.hand_follow_cfg, "fresh_max_ms", "hand_follow");
  auto fresh_hands = std::make_shared<HandsMap>();
  int published = 0;
  // Harvested in submission order, left then right. If both are fresh the map holds both, while
  // `hand` and `roi` end up with the right one; if the right one is stale, the left one stays.
  for (Pending& pd : pending) {
    const tracking::HandResult res = pd.fut.get();
    p_.hand_follow.at(pd.side)->feed(res, ts);
    if (res.hand_present && static_cast<double>(ts - res.inference_ts_ms) <= fresh_ms) {
      (*fresh_hands)[pd.side] = res;
      ++published;
      hand = res;
      roi = pd.roi;
    }
  }
  // Published once, after the last harvest, so a reader never gets a map with one side still
  // pending. With no fresh hand it is an empty map, not null.
  p_.body_hands.put(std::shared_ptr<const HandsMap>(std::move(fresh_hands)));
  // Counts jobs started against hands published. The time runs from before the crops to here and
  // leaves out the wait for the face, which is collected afterwards.
  p_.hand_meter.tick(static_cast<double>(pending.size()), published, (p_.mono_s() - t) * 1000.0);
  collect_face(face_fut, ts);
}

// `ts` is the clock handed to the trackers and engines and used for freshness; `capture_ts_ms`
// only travels with the frame to the body thread and into the fast message.
void FramePath::process(const cv::Mat& frame, std::int64_t ts, double cam_read_ms, double loop_interval_ms,
                        std::int64_t capture_ts_ms) {
  const int h = frame.rows;
  const int w = frame.cols;
  const double t0 = p_.mono_s();

  // Body hand-off: the body thread infers on the newest frame at its own cadence.
  p_.body_frame.put(StampedFrame{frame, capture_ts_ms});
  // Takes whatever the body thread published last without waiting for the frame just handed over.
  // Before the first body cycle an empty result stands in, so the code below needs no null check.
  const PublishedBody published = p_.body_result.get().value_or(PublishedBody{});
  const std::shared_ptr<const body::BodyResult> body_ptr =
      published.result ? published.result : std::make_shared<const body::BodyResult>();
  // body_ptr holds the result for the whole call, so this reference stays valid even if the body
  // thread publishes a newer one meanwhile.
  const body::BodyResult& body = *body_ptr;
  const double t_body = p_.mono_s();

  // PTZ deciders, with the previous frame's presented-hand answer.
  p_.ptz_step(body, published.t_s, w, h, p_.roi.hand_presented());

  const bool whole_body = p_.whole_body();
  if (body_only_road(p_.raw, whole_body)) {
    interaction::RoiResult roi;
    tracking::HandResult hand;
    body_hands_and_face(body, frame, w, h, ts, hand, roi);
    last_hand_for_setup_.put(hand);
    // `roi` is passed as a filled optional even when no hand was found, so the receivers tell that
    // case by its side, not by a missing region.
    send_idle(frame, body, hand, roi, ts, capture_ts_ms);
    // The idle exits give their later marks as copies of the last one taken (here t_body), so
    // those columns read 0 and the idle sends are not part of "pipeline".
    timing_.record(t0, t_body, t_body, t_body, t_body, t_body, cam_read_ms, loop_interval_ms);
    return;
  }

  const std::optional<interaction::RoiResult> roi = p_.roi.update(body, ts, w, h);
  const double t_roi = p_.mono_s();
  // With the whole-body backend the face overlaps the cursor hand's inference.
  std::optional<FaceFuture> face_fut;
  // Without the whole-body backend no face job starts on this road, and the collect_face call
  // below returns at once.
  if (whole_body) face_fut = submit_face(body, frame, w, h, ts);
  std::optional<tracking::CropWindow> crop;
  if (roi) crop = roi->crop_bounds();
  // Called also without a region, then with a null crop, so the tracker sees every frame on this
  // road.
  const tracking::HandResult hand = p_.hand.update(frame, crop ? &*crop : nullptr, ts);
  last_hand_for_setup_.put(hand);
  collect_face(face_fut, ts);
  const double t_hand = p_.mono_s();

  // Must come before hand_presented is asked, so the answer covers this frame's detection.
  // ptz_step above had to use the earlier answer because it runs before the hand inference.
  p_.roi.feed_detection(hand, ts);
  const bool hand_presented = p_.roi.hand_presented();
  if (!hand_presented) {
    send_idle(frame, body, hand, roi, ts, capture_ts_ms);
    timing_.record(t0, t_body, t_roi, t_hand, t_hand, t_hand, cam_read_ms, loop_interval_ms);
    return;
  }

  // Interaction road.
  const tracking::HandLandmarks* lm = landmarks_of(hand);
  const double aspect = static_cast<double>(h) / static_cast<double>(w);
  const palm::PoseResult pose = p_.pose.update(span_of(lm), hand.hand_present, ts, aspect);
  // One snapshot for both switches, held while they are read (a settings save may publish a
  // new one meanwhile and drop this one).
  const auto raw_now = p_.raw();
  const bool cursor_on = switch_on(*raw_now, "gesture_cursor_enabled");
  const bool click_on = switch_on(*raw_now, "gesture_click_enabled");

  interaction::CursorResult cursor;
  if (cursor_on) {
    cursor = p_.cursor.update(lm, hand.hand_present, pose, false, ts);
  } else {
    // `cursor` keeps its default values then, and the click detector is reset too, since a click
    // needs both switches on.
    p_.cursor.reset();
  }

  // Stays empty unless the body result has a wrist for the active side; it feeds both the click
  // detector and the press.
  std::optional<double> wrist_y;
  const std::string active = roi ? roi->active_hand : "none";
  if (active == "left" && body.left_wrist_px) wrist_y = (*body.left_wrist_px)[1];
  if (active == "right" && body.right_wrist_px) wrist_y = (*body.right_wrist_px)[1];

  interaction::ClickResult click;
  if (cursor_on && click_on) {
    click = p_.click.update(lm, cursor.x, cursor.y, cursor.engaged, cursor.velocity, wrist_y, hand.palm_width_px,
                            false, ts);
  } else {
    p_.click.reset();
  }
  // The cursor holds at the click's anchor from the frame the click detector froze the aim.
  if (click.aim_frozen && !cursor.aim_frozen) {
    // The first update had to pass false because the click detector needs the cursor position
    // before it can decide to freeze. This second update with the same timestamp lets the
    // callbacks, messages and pictures of this very frame already carry the held position.
    cursor = p_.cursor.update(lm, hand.hand_present, pose, click.aim_frozen, ts, click.click_position);
  }

  EnginePalmSteps steps(p_, hand, roi, wrist_y, w, h, ts);
  // The two switches are passed as functions, so they are read only for an open palm, each from
  // the settings current at that moment.
  const palm::GestureResult gesture = route_gestures(
      pose, [&] { return switch_on(*p_.raw(), "gesture_wave_enabled"); },
      [&] { return switch_on(*p_.raw(), "gesture_rotate_enabled"); }, steps);
  const double t_engines = p_.mono_s();

  dispatch_frame(click, gesture, cursor, p_.cb);
  send_messages(body, hand, cursor, click, gesture, ts, pose, roi, hand_presented, capture_ts_ms);
  p_.pictures.send_diag_frame(frame, hand, body, roi, pose, cursor, click, gesture, hand_presented, ts);
  p_.pictures.send_setup_frame(frame, body, hand, roi, ts);
  const double t_end = p_.mono_s();
  timing_.record(t0, t_body, t_roi, t_hand, t_engines, t_end, cam_read_ms, loop_interval_ms);
}

// Each builder may return nothing, and then nothing is sent. The order is fixed: fast state, slow
// state, then the click, gesture and welcome events.
void FramePath::send_messages(const body::BodyResult& body, const tracking::HandResult& hand,
                              const interaction::CursorResult& cursor, const interaction::ClickResult& click,
                              const palm::GestureResult& gesture, std::int64_t ts, const palm::PoseResult& pose,
                              const std::optional<interaction::RoiResult>& roi, bool hand_presented,
                              std::int64_t capture_ts_ms) {
  // The extra rows are collected on every call, also when the fast gate will refuse.
  const Json rotate_tel = p_.rotate.telemetry();
  const Json wave_tel = p_.wave.telemetry();
  const auto pose3d = p_.body_pose3d.get().value_or(nullptr);
  const live::BodyTiming body_timing = p_.body_timing.get().value_or(live::BodyTiming{});
  const std::optional<live::PtzReading> ptz = p_.ptz_telemetry();

  // Holds plain pointers to the arguments and to the locals above, so those must live until
  // build_fast returns. The pose3d handle in particular keeps its data alive if a newer pose is
  // published meanwhile.
  live::FastFrameExtras extras;
  extras.pose = &pose;
  extras.roi = roi ? &*roi : nullptr;
  extras.hand_presented = hand_presented;
  extras.capture_ts_ms = capture_ts_ms;
  extras.rotate_tel = &rotate_tel;
  extras.wave_tel = &wave_tel;
  extras.pose3d = pose3d.get();
  extras.body_timing = &body_timing;
  extras.ptz = ptz ? &*ptz : nullptr;

  live::Broadcaster& b = p_.broadcaster;
  if (auto m = b.build_fast(body, hand, cursor, click, ts, extras)) p_.cb.on_broadcast(std::move(*m));
  if (auto m = b.build_slow(cursor, click, gesture, ts)) p_.cb.on_broadcast(std::move(*m));
  if (auto m = b.build_click_event(click, ts)) p_.cb.on_broadcast(std::move(*m));
  if (auto m = b.build_gesture_command(gesture, ts)) p_.cb.on_broadcast(std::move(*m));
  if (auto m = b.build_welcome_event(body, ts)) p_.cb.on_broadcast(std::move(*m));
}

// Shared end of the body-only road and of frames with no presented hand. It skips dispatch_frame,
// so no click, gesture or cursor callback fires, while the real body, hand and region are still
// reported.
void FramePath::send_idle(const cv::Mat& frame, const body::BodyResult& body, const tracking::HandResult& hand,
                          const std::optional<interaction::RoiResult>& roi, std::int64_t ts,
                          std::int64_t capture_ts_ms) {
  const palm::PoseResult pose;
  const interaction::CursorResult cursor;
  const interaction::ClickResult click;
  const palm::GestureResult gesture;
  // No debounce, latch, stroke or dial survives a frame without a controlling hand.
  p_.pose.reset();
  p_.cursor.reset();
  p_.click.reset();
  p_.gesture.reset();
  p_.wave.reset();
  p_.rotate.reset();
  // Sent after the resets, so the dial and press telemetry read inside already shows the cleared
  // engines.
  send_messages(body, hand, cursor, click, gesture, ts, pose, roi, false, capture_ts_ms);
  p_.pictures.send_diag_frame(frame, hand, body, roi, pose, cursor, click, gesture, false, ts);
  p_.pictures.send_setup_frame(frame, body, hand, roi, ts);
}

}  // namespace velmora::pipeline
