/*
 * Turns a camera frame into body landmarks, metric world points and hand results in two halves.
 * model_step starts the hand jobs, chooses the boxes, runs the pose model and keeps every
 * candidate's arrays; finish_chosen then works out depth and distance for the one person picked
 * and collects the hands. The halves share the frame size, the candidates and the pending jobs, so
 * they must run in that order for the same frame. The chosen person's keypoints are kept and steer
 * the next frame's body box and hand crops. Models load in initialize, the matting model later on
 * its own thread, and a closed detector cannot be started again.
 */
#include "wholebody/rtmw_detector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <type_traits>

#include "body/landmarks.h"
#include "core/errors.h"
#include "gpu/providers.h"
#include "wholebody/runner_fetch.h"
#include "wholebody/body_boxes.h"
#include "wholebody/rtmw_landmarks.h"

namespace velmora::wholebody {

namespace {
constexpr const char* WHERE = "tuning section 'rtmw'";
// The longest a solved root depth may stand in for a missing one, counted from the frame that
// solved it: a solve at 1000 ms still serves at 1150 ms but not at 1151 ms.
constexpr std::int64_t ROOT_HOLD_MS = 150;
// These strings are the keys of every per-side map here (followers, trackers, jobs, blocks and
// results), so they must match throughout.
const std::array<std::string, 2> SIDES = {"Left", "Right"};

const Json& sub(const Json& cfg, const char* key) {
  const Json& v = json_at(cfg, key, WHERE);
  if (!v.is_object()) throw WrongTypeError(std::string("Config key 'rtmw.") + key + "' must be a mapping; fix it in tuning.json");
  return v;
}
// An optional subsection: empty when absent.
Json optional_sub(const Json& cfg, const char* key) {
  // An explicit null counts as absent, so the callers' defaults apply; any other value that is not
  // a mapping still throws in sub.
  if (!cfg.contains(key) || cfg.at(key).is_null()) return Json::object();
  return sub(cfg, key);
}
double number_or(const Json& obj, const char* key, double fallback, const std::string& where) {
  if (!obj.contains(key) || obj.at(key).is_null()) return fallback;
  return json_number(obj, key, where);
}
// A whole number as the tuning file gives it, a fraction cut off (2.9 reads as 2).
std::int64_t whole_of(const Json& obj, const char* key, const char* where) {
  return static_cast<std::int64_t>(std::trunc(json_number(obj, key, where)));
}
// Reads a loosely typed switch: any number but 0 and any string that is not empty count as on, so
// the text "false" is on too. Null is off.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null();
}

// The hand crop settings: the roi settings with the hand model's input as the crop floor and the
// backend's own easing.
Json hand_crop_settings(const Json& roi_cfg, const Json& hand_cfg) {
  Json out = roi_cfg;
  // The crop floor never goes below 224 px, whatever the setting says.
  const double floor = std::max(224.0, json_number(hand_cfg, "crop_floor_px", "tuning section 'rtmw.hand'"));
  out["min_size_px"] = floor;
  out["smoothing_tau_ms"] = json_number(hand_cfg, "crop_tau_ms", "tuning section 'rtmw.hand'");
  // The upper limit is raised to the floor when needed, so the two cannot cross: a floor of 300
  // with a maximum of 256 gives 300 for both.
  out["max_size_px"] = std::max(json_number(roi_cfg, "max_size_px", "roi"), floor);
  return out;
}

Intrinsics intrinsics_of(const cv::Matx33d& m) { return {m(0, 0), m(1, 1), m(0, 2), m(1, 2)}; }
}  // namespace

// Lets the base detector drive this class through its model-step interface. It holds only a
// reference, so it must not be used once its owner is gone.
class RtmwDetector::Step : public body::BodyModelStep {
 public:
  explicit Step(RtmwDetector& owner) : owner_(owner) {}
  body::BodyModelResult detect(const cv::Mat& frame, std::int64_t ts) override {
    return reported([&] { return owner_.model_step(frame, ts); });
  }
  void finish_chosen(std::size_t index, body::ModelPerson& person, std::int64_t ts) override {
    reported([&] { owner_.finish_chosen(index, person, ts); });
  }
  // The detector releases the runner and the trackers in its own close.
  void close() override {}

 private:
  // Both halves of the model step fail in the whole-body backend's own words; the base detector
  // keeps its pose without logging them again.
  template <class Fn>
  std::invoke_result_t<Fn> reported(Fn fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      owner_.log_->warn("RTMW3D detection error: {}", e.what());
      throw body::ReportedStepError(e.what());
    }
  }

  RtmwDetector& owner_;
};

// Each call of the returned function builds a new matting model and answers null when that model
// does not initialize, which set_segmentation treats as a failed load. The function keeps the
// shared session factory, because the model is handed only a raw pointer to it.
std::function<std::shared_ptr<MatteModel>(const Json&)> rvm_matte_loader(std::shared_ptr<gpu::SessionFactory> sessions,
                                                                         std::filesystem::path downloaded_models,
                                                                         ModelDownload download,
                                                                         RuntimeSetup setup_runtime,
                                                                         std::stop_token stop) {
  return [sessions = std::move(sessions), dir = std::move(downloaded_models), download = std::move(download),
          setup = std::move(setup_runtime), stop](const Json& cfg) -> std::shared_ptr<MatteModel> {
    auto m = std::make_shared<RvmMatte>(cfg, dir, sessions.get(), download, setup, stop);
    if (!m->initialize()) return nullptr;
    return m;
  };
}

// The settings are read and checked here, so a missing or mistyped one throws at construction;
// model loading waits for initialize. The solver is kept by reference and must outlive the
// detector. The box margin and minimum point count are the exception: model_step reads them from
// the body_crop section on each tracked frame.
RtmwDetector::RtmwDetector(const Json& body_cfg, const Json& rtmw_cfg, body3d::PnPSolver& pnp, const Json& roi_cfg,
                           RtmwDeps deps)
    : WholeBodyBackend(body_cfg,
                       [this](const body::BodyModelOptions&) -> std::unique_ptr<body::BodyModelStep> {
                         return std::make_unique<Step>(*this);
                       }),
      log_(get_logger("edge.rtmw_backend")),
      deps_(std::move(deps)),
      pnp_(pnp),
      mode_(json_string(rtmw_cfg, "mode", WHERE)),
      device_(json_string(rtmw_cfg, "device", WHERE)),
      backend_(json_string(rtmw_cfg, "backend", WHERE)),
      min_score_(json_number(rtmw_cfg, "min_keypoint_score", WHERE)),
      det_interval_(whole_of(rtmw_cfg, "det_interval_frames", WHERE)),
      accel_cfg_(optional_sub(rtmw_cfg, "accel")),
      body_crop_cfg_(sub(rtmw_cfg, "body_crop")),
      hand_on_(truthy(json_at(sub(rtmw_cfg, "hand"), "enabled", "tuning section 'rtmw.hand'"))),
      hand_cache_ms_(json_number(roi_cfg, "hand_result_cache_ms", "roi")),
      matte_cfg_(sub(rtmw_cfg, "matte")),
      limbs_(arm_limbs(json_number(sub(rtmw_cfg, "limb_lengths_m"), "upper_arm", "tuning section 'rtmw.limb_lengths_m'"),
                       json_number(sub(rtmw_cfg, "limb_lengths_m"), "forearm", "tuning section 'rtmw.limb_lengths_m'"))),
      steadier_(json_number(sub(rtmw_cfg, "depth_steadying"), "median_ms", "tuning section 'rtmw.depth_steadying'"),
                json_number(sub(rtmw_cfg, "depth_steadying"), "cutoff_hz", "tuning section 'rtmw.depth_steadying'")),
      head_(HeadGeometry{number_or(optional_sub(rtmw_cfg, "head_geometry"), "ear_half_span_m", 0.096, "rtmw.head_geometry"),
                         number_or(optional_sub(rtmw_cfg, "head_geometry"), "nose_lever_m", 0.11, "rtmw.head_geometry")},
            [&] {
              const Json hs = optional_sub(rtmw_cfg, "head_smoothing");
              HeadSmoothing s;
              if (hs.contains("enabled") && !hs.at("enabled").is_null()) s.enabled = truthy(hs.at("enabled"));
              s.min_cutoff = number_or(hs, "min_cutoff", 1.5, "rtmw.head_smoothing");
              s.beta = number_or(hs, "beta", 0.3, "rtmw.head_smoothing");
              s.d_cutoff = number_or(hs, "d_cutoff", 1.0, "rtmw.head_smoothing");
              return s;
            }()),
      root_({{{body::LEFT_SHOULDER, body::RIGHT_SHOULDER, json_number(rtmw_cfg, "shoulder_width_m", WHERE)},
              {body::LEFT_HIP, body::RIGHT_HIP, json_number(rtmw_cfg, "hip_width_m", WHERE)},
              {body::LEFT_SHOULDER, body::LEFT_HIP, json_number(rtmw_cfg, "torso_height_m", WHERE)},
              {body::RIGHT_SHOULDER, body::RIGHT_HIP, json_number(rtmw_cfg, "torso_height_m", WHERE)}}},
            json_number(rtmw_cfg, "min_keypoint_score", WHERE)) {
  // This value is the divisor in model_step's frame test. Since fractions are cut off, a setting
  // of 0.9 arrives as 0 and is refused as well.
  if (det_interval_ < 1) {
    throw ValueError("Config key 'rtmw.det_interval_frames' must be 1 or more; fix it in tuning.json");
  }
  // Needs no range check here, as MatteThread raises values below 1 to 1.
  std::int64_t matte_interval = 1;
  if (rtmw_cfg.contains("matte_interval_frames") && !rtmw_cfg.at("matte_interval_frames").is_null()) {
    matte_interval = whole_of(rtmw_cfg, "matte_interval_frames", WHERE);
  }
  if (hand_on_) {
    const Json crop = hand_crop_settings(roi_cfg, sub(rtmw_cfg, "hand"));
    // Followers exist only with hands on; submit_hands and collect_hands skip a side that has
    // none.
    for (const std::string& side : SIDES) hand_follow_.emplace(side, tracking::CropFollower(crop));
  }
  if (!deps_.mono_s) {
    // A steady clock, so that intervals measured with it do not jump when the system time is set.
    deps_.mono_s = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  // Threads last: a construction that fails above leaves none running.
  hand_pool_ = std::make_unique<WorkerPool>(2, "rtmw-hand");
  matte_ = std::make_unique<MatteThread>(matte_interval, deps_.mono_s);
}

// An exception leaving a destructor would end the program, so whatever close throws is swallowed.
// After an explicit close this does nothing.
RtmwDetector::~RtmwDetector() {
  try {
    close();
  } catch (...) {
  }
}

// Builds everything that needs the models: runner, accelerated sessions, hand trackers, then the
// base detector. It reports failure by returning false and keeping the reason in init_error_
// instead of throwing, so the caller may try again on the same object until it is closed.
bool RtmwDetector::initialize(const std::string&, bool segmentation) {
  // Remembered before anything can fail, so a mask asked for in a failed start is still honoured
  // by a later one that succeeds.
  if (segmentation) pending_segmentation_ = true;
  try {
    if (closed_) throw Error("the detector was closed; a new one is built for a restart");
    if (deps_.setup_runtime) deps_.setup_runtime();
    if (!deps_.make_runner) throw Error("this build has no whole-body model runner");
    std::string pose_model;
    if (accel_cfg_.contains("pose_model") && !accel_cfg_.at("pose_model").is_null()) {
      const Json& pm = accel_cfg_.at("pose_model");
      // A value that is not a string is passed on as its JSON text.
      pose_model = pm.is_string() ? pm.get<std::string>() : pm.dump();
    }
    const RunnerParams params{mode_, backend_, device_, pose_model};
    // Comes before the runner is made, so that a missing file stops the start here.
    if (deps_.files) deps_.files->require(params);
    runner_ = deps_.make_runner(params);
    if (!runner_) throw Error("the whole-body model runner could not be built");
    // Any other device runs on the CPU provider by choice; only "cuda" must prove it is on it.
    if (device_ == "cuda") {
      gpu::assert_sessions_cuda(gpu::SolutionView{nullptr, &runner_->det_model(), &runner_->pose_model()}, "RTMW3D");
    }
    if (deps_.accel_chain) {
      const gpu::ProviderChain chain = deps_.accel_chain(accel_cfg_, device_);
      // A chain of plain names (CUDA then CPU, or the CPU alone) leaves the sessions as built.
      if (gpu::chain_on_tensorrt(chain) && deps_.engines) {
        deps_.engines->begin_builds();
        deps_.engines->retarget_session(runner_->pose_model(), chain, gpu::POSE_LABEL);
        deps_.engines->retarget_session(runner_->det_model(), gpu::detector_providers(chain), gpu::DETECTOR_LABEL);
      }
    }
    if (hand_on_) {
      // A repeated start must begin with an empty map, because emplace would keep the old tracker
      // under the same key.
      hand_model_.clear();
      const std::string path = (deps_.models_dir / "hand_landmarker.task").string();
      for (const std::string& side : SIDES) {
        // Each side has its own tracker, so the two hands can be inferred at the same time on the
        // pool's two workers.
        auto tracker = std::make_unique<tracking::HandTracker>(hand_cache_ms_, deps_.hand_factory);
        if (!tracker->initialize(path)) throw Error("MediaPipe hand landmarker failed to load");
        hand_model_.emplace(side, std::move(tracker));
      }
    }
    if (!BodyDetector::initialize("the whole-body model runner", segmentation_)) {
      throw Error("the whole-body model step did not start");
    }
    initialized_ = true;
    if (pending_segmentation_) {
      pending_segmentation_ = false;
      // With no matting model yet, this only starts the load; the mask comes on when
      // set_segmentation(true) is called again after the load has ended.
      set_segmentation(true);
    }
    log_->info("RTMW3D detector initialized (mode={} device={} hands={})", mode_, device_, hand_on_ ? "on" : "off");
    init_error_.reset();
    return true;
  } catch (const FetchUnderWay& e) {
    // Files still on their way are an expected wait, so this is logged as information; for the
    // caller the outcome is the same as a failure.
    log_->info("RTMW3D start waits: {}", e.what());
    init_error_ = std::string("RTMW3D init failed: ") + e.what();
    initialized_ = false;
    return false;
  } catch (const std::exception& e) {
    log_->error("RTMW3D init failed: {}", e.what());
    init_error_ = std::string("RTMW3D init failed: ") + e.what();
    initialized_ = false;
    return false;
  }
}

// True only between the start of the load thread and its done flag. A finished load that
// set_segmentation has not yet collected no longer counts as loading.
bool RtmwDetector::matte_loading() const {
  return matte_loader_.joinable() && matte_load_done_ && !matte_load_done_->load();
}

// Returns true only when the mask really changed state. Turning it on for the first time takes
// several calls: one starts the load and answers false, those made during the load answer false,
// and the first one after it installs the model and switches on. Turning it off keeps the model,
// so the next switch to on is immediate.
bool RtmwDetector::set_segmentation(bool on) {
  if (on == segmentation_) return false;
  if (on && !matte_model_) {
    // The matting model loads (and may download its file) on a thread of its own: the body
    // thread never waits for it, and the mask stays off until it is there.
    if (matte_loader_.joinable()) {
      // The done flag keeps the join below from blocking the body thread for the length of a
      // download.
      if (!matte_load_done_->load()) return false;
      // Joining also makes the thread object free again, so after a failed load a later call
      // reaches the branch that may start a new one.
      matte_loader_.join();
      std::shared_ptr<MatteModel> loaded = std::move(*matte_loaded_);
      if (!loaded || !loaded->ready()) {
        log_->error("Body mask stays OFF: the matting model did not load (see above). Body tracking is unaffected.");
        matte_failed_at_ = deps_.mono_s();
        return false;
      }
      matte_model_ = std::move(loaded);
      matte_->set_model(matte_model_);
    } else {
      // After a failure no new load is tried for MATTE_RETRY_S seconds; otherwise repeated calls
      // would start one load after another.
      if (matte_failed_at_ && deps_.mono_s() - *matte_failed_at_ < MATTE_RETRY_S) return false;
      if (!deps_.load_matte) {
        log_->error("Body mask stays OFF: this build has no matting model runtime. Body tracking is unaffected.");
        matte_failed_at_ = deps_.mono_s();
        return false;
      }
      matte_load_done_ = std::make_shared<std::atomic<bool>>(false);
      matte_loaded_ = std::make_shared<std::shared_ptr<MatteModel>>();
      // The thread owns copies of all it uses and never touches the detector, which is what allows
      // close to detach it while it is still loading.
      matte_loader_ = std::thread([load = deps_.load_matte, cfg = matte_cfg_, done = matte_load_done_,
                                   slot = matte_loaded_, log = log_] {
        pthread_setname_np(pthread_self(), "rtmw-matte-load");
        try {
          *slot = load(cfg);
        } catch (const std::exception& e) {
          log->error("Matting model failed to initialize: {}", e.what());
        }
        // Set after the slot is written and also after an exception. In that case the slot stays
        // null and the next set_segmentation(true) reports the failure.
        done->store(true);
      });
      return false;
    }
  }
  matte_->switch_on(on);
  segmentation_ = on;
  log_->info("Body silhouette mask {} (Robust Video Matting)", on ? "ON" : "off");
  return true;
}

// Stops the work first and releases what it used afterwards. The flag is set at the start, so a
// second call returns at once and initialize refuses from then on.
void RtmwDetector::close() {
  if (closed_) return;
  closed_ = true;
  // Queued hand jobs are dropped and running ones end before the trackers close below.
  hand_pool_->shutdown();
  matte_->stop(2.0);
  // A loader still downloading ends on its own; what it loads is dropped with its slot.
  if (matte_loader_.joinable()) matte_loader_.detach();
  // Takes the model lock, so if the stop above timed out with a matte still running, the model is
  // closed only after that matte has finished.
  matte_->with_model([](MatteModel& m) { m.close(); });
  matte_->set_model(nullptr);
  matte_model_.reset();
  runner_.reset();
  for (auto& [side, tracker] : hand_model_) tracker->close();
  hand_model_.clear();
  pending_.clear();
  last_job_.clear();
  BodyDetector::close();
  initialized_ = false;
}

void RtmwDetector::set_matte_sink(MatteSink sink) { matte_->set_sink(std::move(sink)); }

void RtmwDetector::offer_matte_frame(const cv::Mat& frame, std::int64_t ts_ms) { matte_->offer(frame, ts_ms); }

std::optional<std::pair<int, double>> RtmwDetector::matte_stats() { return matte_->stats(); }

// Reading also resets: the counts cover the time since the previous call, so two readers would
// each see only part of them.
std::map<std::string, double> RtmwDetector::root_stats() {
  std::map<std::string, double> out;
  for (const auto& [k, v] : root_.take_stats()) out[k] = static_cast<double>(v);
  return out;
}

// The first half of a frame: finds the people and returns them as candidates, with landmarks
// scaled by the frame size and depths not yet steadied. Without a runner, or with nobody found,
// the result is empty.
body::BodyModelResult RtmwDetector::model_step(const cv::Mat& frame, std::int64_t ts) {
  if (!runner_) return {};
  // The inference time runs from here to the end of the pose call, so it includes queueing the
  // hand jobs and any wait for an old one, but not collecting their results.
  const double t0 = deps_.mono_s();
  const int w = frame.cols, h = frame.rows;
  frame_w_ = w;
  frame_h_ = h;
  // Emptied first, so that if this step fails, finish_chosen cannot pick up a person from the
  // previous frame.
  posed_.clear();
  // Queued before the body models run, so hand inference proceeds alongside them. The crops
  // therefore come from the previous frame's body.
  pending_ = submit_hands(frame, w, h, ts);
  ++frame_i_;
  const auto [in_w, in_h] = runner_->pose_input_size();
  // Width over height of the pose input; an input of 288 by 384 gives 0.75. Boxes are fitted to
  // this shape.
  const double aspect = static_cast<double>(in_w) / static_cast<double>(in_h);

  std::optional<Box> tracked;
  if (prev_body_) {
    std::vector<Point2d> px;
    std::vector<double> scores;
    for (const auto& kp : prev_body_->keypoints_raw_px) {
      px.push_back({kp[0], kp[1]});
      scores.push_back(kp[2]);
    }
    tracked = body_box_from_keypoints(px, scores, min_score_, json_number(body_crop_cfg_, "margin", "rtmw.body_crop"),
                                      static_cast<int>(whole_of(body_crop_cfg_, "min_points", "rtmw.body_crop")),
                                      aspect, w, h);
  }
  std::vector<Box> boxes;
  // The person detector runs when there is no usable box from the last body, and otherwise on
  // every det_interval-th frame. With an interval of 5 that is when the count is a multiple of 5;
  // the frames between pose only the tracked person, from a single box.
  if (!tracked || frame_i_ % det_interval_ == 0) {
    for (const Box& b : runner_->detect(frame)) boxes.push_back(deflate(clamp_to_frame(fit_aspect(b, aspect), w, h)));
  } else {
    boxes.push_back(deflate(*tracked));
  }

  const PoseOutput out = runner_->pose(frame, boxes);
  last_infer_ms_ = (deps_.mono_s() - t0) * 1000.0;
  const std::size_t n = out.people;
  // The loops below index these flat arrays without bounds checks, so the sizes must match first:
  // 2 people need 266 depths, 266 scores and 532 point values.
  if (out.depth.size() != n * NUM_WHOLEBODY || out.scores.size() != n * NUM_WHOLEBODY ||
      out.points.size() != n * NUM_WHOLEBODY * 2) {
    throw ValueError("the pose tool answered arrays that do not hold " + std::to_string(n) + " × 133 points");
  }
  if (n == 0) {
    // Forgetting the body makes the next frame run the detector and queue no hand jobs. The
    // followers are reset so they do not carry on from a person who has left.
    prev_body_.reset();
    for (auto& [side, f] : hand_follow_) f.reset();
    hands_.clear();
    return {};
  }

  body::BodyModelResult result;
  const double fw = static_cast<double>(w), fh = static_cast<double>(h);
  for (std::size_t p = 0; p < n; ++p) {
    Posed posed;
    // Position of one person's keypoint in the flat arrays: for person 1 and keypoint 5 it is 138,
    // whose coordinates are at 276 and 277.
    auto at = [&](int k) { return p * NUM_WHOLEBODY + static_cast<std::size_t>(k); };
    for (std::size_t i = 0; i < 33; ++i) {
      const int k = RTMW_TO_VQ33[i];
      posed.u[i] = out.points[at(k) * 2];
      posed.v[i] = out.points[at(k) * 2 + 1];
      // The correction turns a raw depth of about -0.544 into 0, level with the hips.
      posed.z[i] = correct_z(out.depth[at(k)]);
      posed.score[i] = out.scores[at(k)];
    }
    for (const std::string& side : SIDES) {
      const IndexRange r = hand_slice(side);
      HandBlock block{};
      for (int k = r.begin; k < r.end; ++k) {
        // Hand points are renumbered from 0 within their block, which is how wholebody_palm
        // addresses them.
        const auto j = static_cast<std::size_t>(k - r.begin);
        block.points[j] = {out.points[at(k) * 2], out.points[at(k) * 2 + 1]};
        block.scores[j] = out.scores[at(k)];
      }
      posed.hands.emplace(side, block);
    }
    body::ModelPerson person;
    person.landmarks.reserve(33);
    for (std::size_t i = 0; i < 33; ++i) {
      person.landmarks.push_back(
          {posed.u[i] / fw, posed.v[i] / fh, posed.z[i], std::min(1.0, std::max(0.0, posed.score[i]))});
    }
    // The candidate's mean visibility and the confidence use the model's scores as they are.
    person.raw_scores.assign(posed.score.begin(), posed.score.end());
    result.people.push_back(std::move(person));
    // Added in step with result.people, so the index given to finish_chosen means the same person
    // in both lists.
    posed_.push_back(std::move(posed));
  }
  return result;
}

// The second half of a frame, for the chosen candidate only. Steadied depths get the head's own
// depths, the root distance is solved or held, and from both come the world points. Last, the
// hands are collected and this body is stored for the next frame. An index beyond the candidates
// throws.
void RtmwDetector::finish_chosen(std::size_t index, body::ModelPerson& person, std::int64_t ts) {
  const Posed& p = posed_.at(index);
  const Intrinsics cam = intrinsics_of(pnp_.camera_matrix(frame_w_, frame_h_));

  // A separate copy is edited from here on, so the steadier's history never contains the head
  // depths put in below.
  Landmarks33 z_rel = steadier_.steady(p.z, ts);
  if (const auto head = head_.depths(p.u, p.v, p.score, ts)) {
    const double nose = z_rel[0];
    // The steadied nose stays the anchor and the head's depths are added to it: a nose at -0.20 m
    // and an ear 0.11 m behind it put the ear at -0.09 m.
    for (std::size_t k = 0; k < HEAD_IDX.size(); ++k) z_rel[static_cast<std::size_t>(HEAD_IDX[k])] = nose + (*head)[k];
    ++head_pnp_count_;
  } else {
    ++head_pnp_reject_;
  }

  std::optional<double> root = root_.solve(p.u, p.v, z_rel, p.score, cam);
  // The time stamp is left alone while holding, so the age keeps growing from the last real solve
  // and a run of misses cannot extend the hold.
  if (!root && last_root_m_ && root_m_ts_ && ts - *root_m_ts_ <= ROOT_HOLD_MS) {
    root = last_root_m_;
    ++root_hold_count_;
    log_->debug("root depth held ({} ms old)", ts - *root_m_ts_);
  } else if (root) {
    root_m_ts_ = ts;
  }
  // Storing an empty root as well means that once a hold has run out, only a new solve brings a
  // distance back.
  last_root_m_ = root;

  for (std::size_t i = 0; i < 33; ++i) person.landmarks[i].z = z_rel[i];
  // Without a root distance the world points stay empty; the landmarks still get their relative
  // depths.
  person.world.clear();
  if (root) {
    for (const WorldPoint& wp : reconstruct_world(p.u, p.v, z_rel, p.score, cam, *root, limbs_)) {
      person.world.push_back({wp[0], wp[1], wp[2], wp[3]});
    }
  }

  // Waits for this frame's hand jobs, so a slow hand model lengthens this half of the step.
  hands_ = collect_hands(pending_, p.hands, frame_w_, frame_h_, ts);
  pending_.clear();

  body::BodyResult prev;
  prev.capture_ts_ms = ts;
  for (std::size_t i = 0; i < 33; ++i) prev.keypoints_raw_px.push_back({p.u[i], p.v[i], p.score[i]});
  // Only the chosen person is stored, so the next tracked box and hand crops follow them and not
  // another candidate.
  prev_body_ = std::move(prev);
}

// Queues at most one job per side and returns the futures. There are none with hands off or before
// a body is known, and a side whose follower gives no crop window is left out.
RtmwDetector::PendingHands RtmwDetector::submit_hands(const cv::Mat& frame, int w, int h, std::int64_t ts) {
  PendingHands jobs;
  if (!hand_on_ || !prev_body_) return jobs;
  for (const std::string& side : SIDES) {
    const auto follower = hand_follow_.find(side);
    const auto tracker = hand_model_.find(side);
    if (follower == hand_follow_.end() || tracker == hand_model_.end()) continue;
    const std::optional<tracking::CropWindow> window = follower->second.crop(*prev_body_, side, w, h, ts);
    if (!window) continue;
    // A cycle that held or failed left this side's job uncollected: let it end first.
    if (const auto old = last_job_.find(side); old != last_job_.end() && old->second.valid()) old->second.wait();
    tracking::HandTracker* t = tracker->second.get();
    const tracking::CropWindow crop = *window;
    // The frame is shared, not copied: published frames are never written again.
    std::shared_future<tracking::HandResult> job =
        hand_pool_
            ->submit<tracking::HandResult>([t, frame, crop, ts] { return t->update(frame, crop, ts); })
            .share();
    // Kept here as well as in the returned map, because the next cycle overwrites that map.
    // Waiting on this copy keeps two workers from running the same tracker at once.
    last_job_[side] = job;
    jobs.emplace(side, std::move(job));
  }
  return jobs;
}

// Takes each side's hand result and feeds its follower for the next crop. Only hands found by the
// hand model are returned; the palm estimated from the body model's points does no more than guide
// the crop.
std::map<std::string, tracking::HandResult> RtmwDetector::collect_hands(PendingHands& pending,
                                                                        const std::map<std::string, HandBlock>& blocks,
                                                                        int w, int h, std::int64_t ts) {
  std::map<std::string, tracking::HandResult> out;
  for (const std::string& side : SIDES) {
    std::optional<tracking::HandResult> result;
    if (const auto job = pending.find(side); job != pending.end()) {
      try {
        // Rethrows what the job threw. That side is then handled as if no hand had been found, and
        // the other side is unaffected.
        result = job->second.get();
      } catch (const std::exception& e) {
        log_->warn("MediaPipe hand inference failed ({}): {}", side, e.what());
      }
    }
    const bool present = result && result->hand_present;
    if (present) out[side] = *result;
    const auto follower = hand_follow_.find(side);
    if (!hand_on_ || follower == hand_follow_.end()) continue;
    if (present) {
      follower->second.feed(*result, ts);
    } else if (const auto block = blocks.find(side); block != blocks.end()) {
      // When the points score too low for a palm, an empty result is fed instead, so the follower
      // still hears about this frame.
      follower->second.feed(wholebody_palm(block->second, min_score_, w, h).value_or(tracking::HandResult{}), ts);
    }
  }
  return out;
}

// Estimates a palm from the body model's hand points, for frames in which the hand model finds
// none. It answers nothing when the mean score of the whole block is below the limit; single weak
// points are tolerated.
std::optional<tracking::HandResult> wholebody_palm(const HandBlock& block, double min_score, int w, int h) {
  double sum = 0.0;
  for (double s : block.scores) sum += s;
  if (sum / static_cast<double>(block.scores.size()) < min_score) return std::nullopt;
  const double fw = static_cast<double>(w), fh = static_cast<double>(h);
  // The horizontal axis is mirrored: x = 320 in a frame 1280 wide becomes 0.75. The vertical axis
  // is only scaled.
  auto nx = [&](int k) { return 1.0 - block.points[static_cast<std::size_t>(k)][0] / fw; };
  auto ny = [&](int k) { return block.points[static_cast<std::size_t>(k)][1] / fh; };
  // The wrist-side root and the five finger bases, leaving out the fingertips, so the centre moves
  // little when the fingers bend.
  constexpr std::array<int, 6> PALM = {H_ROOT, H_THUMB_MCP, H_INDEX_MCP, H_MIDDLE_MCP, H_RING_MCP, H_PINKY_MCP};
  double cx = 0.0, cy = 0.0;
  for (int k : PALM) {
    cx += nx(k);
    cy += ny(k);
  }
  tracking::HandResult palm;
  palm.hand_present = true;
  palm.palm_center_norm = Vec2{cx / 6.0, cy / 6.0};
  palm.palm_width_px = std::hypot(nx(H_INDEX_MCP) - nx(H_PINKY_MCP), ny(H_INDEX_MCP) - ny(H_PINKY_MCP)) * fw;
  return palm;
}

// The dependencies are copied into each detector, so the factory can be called again; a restart
// needs that, as a closed detector refuses to initialize.
pipeline::WholeBodyFactory rtmw_backend_factory(RtmwDeps deps) {
  return [deps = std::move(deps)](const Json& body_cfg, const Json& rtmw_cfg, body3d::PnPSolver& pnp,
                                  const Json& roi_cfg) -> std::unique_ptr<pipeline::WholeBodyBackend> {
    return std::make_unique<RtmwDetector>(body_cfg, rtmw_cfg, pnp, roi_cfg, deps);
  };
}

}  // namespace velmora::wholebody
