// EdgePipeline: construction, start and stop, stream wiring, snapshots and the operator's camera
// and PTZ entry points. The threads' bodies live in capture_loop.cpp, main_loop.cpp,
// body_loop.cpp and backend_switch.cpp.
#include <cctype>
#include <cmath>
#include <filesystem>

#include "camera/camera_stream.h"
#include "camera/mode_choice.h"
#include "core/coords.h"
#include "core/pyround.h"
#include "pipeline/pipeline_core.h"
#include "pipeline/setup_overlay.h"
#include "live/messages.h"
#include "settings/config.h"
#include "silhouette/mask_filter.h"
#include "silhouette/mask_worker.h"

namespace velmora::pipeline {

namespace {

// The reference points at the JSON object, not at the vector's element, so it stays valid when a
// later call makes the vector grow. It is good only as long as `keep` lives, which in the
// constructor is until the constructor returns; whatever is needed later must be copied out.
const Json& section_of(const settings::EdgeConfig& cfg, const char* name, std::vector<std::shared_ptr<const Json>>& keep) {
  keep.push_back(cfg.section(name));
  return *keep.back();
}

// "integer of": a number truncated toward zero.
int int_of(const Json& obj, const char* key, const char* where) {
  const Json& v = json_at(obj, key, where);
  if (!v.is_number()) {
    throw ValueError(std::string(where) + "." + key + " must be a number, found " + v.type_name());
  }
  // A value of 2.9 gives 2 and -2.9 gives -2. The cast is defined only while the truncated value
  // fits an int.
  return static_cast<int>(v.get<double>());
}
double float_of(const Json& obj, const char* key, const char* where) {
  const Json& v = json_at(obj, key, where);
  if (!v.is_number()) {
    throw ValueError(std::string(where) + "." + key + " must be a number, found " + v.type_name());
  }
  return v.get<double>();
}
// An optional number with a fallback.
double float_or(const Json& obj, const char* key, double fallback) {
  // A missing key, a null and an `obj` that is not an object all give the fallback. A present
  // value of the wrong type throws instead, so a mistyped setting is reported and not quietly
  // replaced by the default.
  if (!obj.is_object() || !obj.contains(key) || obj.at(key).is_null()) return fallback;
  if (!obj.at(key).is_number()) throw ValueError(std::string(key) + " must be a number");
  return obj.at(key).get<double>();
}

Json fps_json(double fps) {
  // A whole rate is written as an integer: 30.0 becomes 30, while 29.97 stays a fraction. The
  // bound of 1e9 keeps the cast inside the 64-bit range, and a rate that is not finite goes on to
  // number_or_null.
  if (std::isfinite(fps) && fps == std::floor(fps) && std::fabs(fps) < 1e9) return Json(static_cast<std::int64_t>(fps));
  return number_or_null(fps);
}

// Why no camera can be aimed now, whatever the homing does: a back-end or camera without PTZ
// control (naming which), or no camera open (with the latest opening's refusal when it refused one).
std::optional<std::string> ptz_unavailable(const EdgePipeline::Core& c) {
  // A lack of control is asked about before whether a camera is open, so an open camera can also
  // give a reason. request_home() relies on this: it calls camera_open() again to tell the two
  // kinds of reason apart.
  if (auto why = c.ptz.capture->lacks_control_reason()) return why;
  if (c.ptz.capture->camera_open()) return std::nullopt;
  if (const auto refused = c.hand_offs.geometry_refusal.get()) {
    std::string why = camera::refused_size_banner({refused->width, refused->height},
                                                  {refused->wanted_width, refused->wanted_height})
                          .title;
    // The title continues a sentence after the colon, hence the small first letter. The cast to
    // unsigned char is needed because tolower is undefined for a negative char, which a byte
    // outside ASCII can be.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return "the camera cannot be aimed: " + why;
  }
  return std::string("no camera is open");
}

}  // namespace

Json ThreadHealth::to_json() const {
  // The age is null while the thread's heartbeat stamp is still 0.0, because get_health() then
  // leaves age_ms unset.
  return Json{{"age_ms", age_ms ? Json(*age_ms) : Json(nullptr)},
              {"alive", alive},
              {"error", error ? Json(*error) : Json(nullptr)}};
}

Json PipelineHealth::to_json() const {
  Json j = Json::object();
  j["threads"] = Json{{"capture", capture.to_json()}, {"body", body.to_json()}, {"main", main.to_json()}};
  j["frames_processed"] = frames_processed;
  j["measured_fps"] = measured_fps;
  j["camera_ok"] = camera_ok;
  j["body_model"] = Json{{"backend", body_backend},
                         {"ready", body_ready},
                         {"error", body_error ? Json(*body_error) : Json(nullptr)}};
  j["hand_model"] = Json{{"ready", hand_ready}, {"error", hand_error ? Json(*hand_error) : Json(nullptr)}};
  // A built pipeline has its face model: a failed load fails the construction.
  j["face_model"] = Json{{"ready", true}, {"error", nullptr}};
  return j;
}

// ---------------------------------------------------------------------------------------------
// Construction

EdgePipeline::EdgePipeline(const settings::EdgeConfig& cfg, PipelineCallbacks callbacks, PipelineDeps deps)
    : core_(std::make_shared<Core>()) {
  Core& c = *core_;
  std::vector<std::shared_ptr<const Json>> keep;  // sections stay alive while they are read

  // 1. Configuration and callbacks; a missing callback does nothing.
  c.cfg = &cfg;
  // The pointer above and this lambda both refer to the caller's configuration without owning it.
  // It has to outlive the Core, and a thread that is slow to end can keep the Core alive after the
  // EdgePipeline object is gone.
  c.raw = [&cfg] { return cfg.raw(); };
  c.cb = std::move(callbacks);
  // Calling an empty std::function throws, so the empty ones get a body that does nothing and the
  // call sites need no test. wants_diagnostics gets no such default; it is tested where it is
  // used, in the broadcaster's demand function.
  if (!c.cb.on_broadcast) c.cb.on_broadcast = [](Json) {};
  if (!c.cb.on_click) c.cb.on_click = [](double, double) {};
  if (!c.cb.on_gesture) c.cb.on_gesture = [](const std::string&) {};
  if (!c.cb.on_cursor_move) c.cb.on_cursor_move = [](double, double) {};
  c.deps = std::move(deps);
  // The defaults must be in place before the lambdas further down, which copy c.deps.clock. A copy
  // taken earlier could be null and would stay null.
  if (!c.deps.clock) c.deps.clock = system_pipeline_clock();
  if (!c.deps.engine_build_status) c.deps.engine_build_status = no_engine_build;
  if (!c.deps.whole_body_factory) c.deps.whole_body_factory = unavailable_whole_body_factory();
  c.log = get_logger("edge.pipeline");

  // 2-3. Camera settings, the report fields, the supervisor.
  const Json& camera = section_of(cfg, "camera", keep);
  c.hand_offs.cam_index.store(static_cast<int>(json_int(camera, "index", "camera")));
  c.hand_offs.cam_width = static_cast<int>(json_int(camera, "width", "camera"));
  c.hand_offs.cam_height = static_cast<int>(json_int(camera, "height", "camera"));
  c.hand_offs.cam_fps = json_number(camera, "fps", "camera");
  c.capture.backend = json_string(camera, "backend", "camera");
  c.hand_offs.cam_device.put(json_string(camera, "device", "camera"));
  // Starting the report with the configured size and rate gives camera_state() something to show
  // as "opened" before the first opening has put a report of its own.
  OpenReport report;
  report.open_w = c.hand_offs.cam_width.load();
  report.open_h = c.hand_offs.cam_height.load();
  report.open_fps = c.hand_offs.cam_fps.load();
  c.hand_offs.open_report.put(report);
  c.hand_offs.read_back.put(ReadBack{});
  c.hand_offs.seen_devices.put(std::vector<std::string>{});
  const Json& sup = json_at(camera, "supervisor", "camera");
  c.capture.sup_read_fail_threshold = int_of(sup, "read_fail_threshold", "camera.supervisor");
  c.capture.sup_failed_reopen_reset_threshold = int_of(sup, "failed_reopen_reset_threshold", "camera.supervisor");
  c.capture.sup_open_backoff_initial_s = float_of(sup, "open_backoff_initial_s", "camera.supervisor");
  c.capture.sup_open_backoff_max_s = float_of(sup, "open_backoff_max_s", "camera.supervisor");
  c.capture.sup_read_timeout_ms = int_of(sup, "read_timeout_ms", "camera.supervisor");

  // 4. Bench diagnostics, read once.
  c.diagnostics_enabled = cfg.diagnostics_enabled();

  // 5-6. Every fraction of the frame height in pixels, with the configured capture height.
  const int h = c.hand_offs.cam_height;
  c.body_cfg = body::resolve_config(section_of(cfg, "body_detection", keep), h);
  c.roi_cfg = resolve_roi_px(section_of(cfg, "roi", keep), h);
  c.gesture_cfg = section_of(cfg, "gesture", keep);
  // The detectors built below read this section, so the fraction has to be turned into pixels
  // first. gesture_cfg is a copy, which leaves the configuration itself with the original key. The
  // old key is erased so that just one form of the setting remains.
  const double descent_frac = json_number(c.gesture_cfg, "wrist_descent_frac_s", "gesture");
  c.gesture_cfg.erase("wrist_descent_frac_s");
  c.gesture_cfg["wrist_descent_px_s"] = frac_of_height_px_f(descent_frac, h);
  // The setting is in milliseconds and the slot in seconds: 50 becomes 0.05.
  c.hand_offs.body_interval_s.store(json_number(c.body_cfg, "update_interval_ms", "body_detection") / 1000.0);

  // 7-14. The standard body model (not loaded) and the per-model 3D and bone settings.
  const Json& rtmw = section_of(cfg, "rtmw", keep);
  c.rtmw_cfg = rtmw;
  c.body.bone_smoothing_by_backend["mediapipe"] = json_at(c.body_cfg, "bone_smoothing", "body_detection");
  c.body.bone_smoothing_by_backend["rtmw"] = json_at(rtmw, "bone_smoothing", "rtmw");
  c.body.bone_filter = std::make_unique<body3d::BoneFilter>(c.body.bone_smoothing_by_backend["mediapipe"]);
  c.body.bone_solve = section_of(cfg, "bone_solve", keep);
  c.body.skeleton_fit = std::make_unique<body3d::SkeletonFit>(section_of(cfg, "skeleton_fit", keep));
  // The copy starts with the shared settings and takes the overrides key by key, so an override
  // section names just what differs. With {a: 1, b: 2} and the override {b: 5} the result is {a:
  // 1, b: 5}. A nested object is replaced whole, not merged.
  Json rtmw_bone_solve = c.body.bone_solve;
  if (rtmw.contains("bone_solve_overrides") && rtmw.at("bone_solve_overrides").is_object()) {
    for (const auto& [k, v] : rtmw.at("bone_solve_overrides").items()) rtmw_bone_solve[k] = v;
  }
  c.body.pnp_hold_by_backend = {{"mediapipe", 0.0}, {"rtmw", float_or(rtmw, "pnp_hold_ms", 250.0)}};
  const Json& body_3d = section_of(cfg, "body_3d", keep);
  c.body.pnp_min_vis_by_backend = {{"mediapipe", float_or(body_3d, "min_visibility", 0.5)},
                              {"rtmw", float_or(rtmw, "pnp_min_visibility", 0.1)}};
  c.body.bone_solve_by_backend = {{"mediapipe", c.body.bone_solve}, {"rtmw", rtmw_bone_solve}};
  // One seam hand-off for the life of the pipeline, from the section itself: the GPU model's
  // overrides are for its bone solve only, and a model install does not rebuild it.
  c.body.seam_handoff = std::make_unique<body3d::SeamHandoff>(c.body.bone_solve);

  // 15-17. Hand and face engines; the face model loads now.
  c.main.roi = std::make_unique<interaction::RoiPipeline>(c.roi_cfg);
  const double hand_cache_ms = json_number(c.roi_cfg, "hand_result_cache_ms", "roi");
  c.main.hand = std::make_shared<tracking::HandTracker>(hand_cache_ms, c.deps.hand_factory);
  // Each side gets a tracker and a crop follower of its own, so neither side's state mixes with
  // the other's or with that of c.main.hand. cleanup() closes c.main.hand and what is in
  // hands_body; a tracker kept anywhere else would need its own close there.
  for (const char* side : {"Left", "Right"}) {
    c.main.hands_body[side] = std::make_shared<tracking::HandTracker>(hand_cache_ms, c.deps.hand_factory);
    c.main.hand_follow[side] = std::make_unique<tracking::CropFollower>(c.roi_cfg);
  }
  c.hand_follow_cfg = section_of(cfg, "hand_follow", keep);
  c.main.hand_pool = std::make_unique<WorkerPool>(2, "hand-inf");
  // The slot starts with an empty map, not empty itself, so a reader gets a usable pointer before
  // the first hands are published. body_face is not filled in here; the lambda that reads it turns
  // an empty slot into null.
  c.hand_offs.body_hands.put(std::make_shared<const HandsMap>());
  c.face_cfg = section_of(cfg, "face", keep);
  c.main.face_tracker = std::make_shared<tracking::FaceTracker>(c.deps.face_factory);
  // A throw here leaves the constructor unfinished, so ~EdgePipeline does not run, nor does
  // stop(). What has been built so far is released by the destructors of the Core's members.
  if (!c.main.face_tracker->initialize(cfg.project_path(FACE_MODEL))) {
    throw Error(std::string("face model failed to load: ") + FACE_MODEL);
  }
  c.main.face_follow = std::make_unique<tracking::FaceFollower>(c.face_cfg);
  c.main.face_pool = std::make_unique<WorkerPool>(1, "face-inf");

  // 18-21. Interaction engines and the pose solver.
  c.main.pose = std::make_unique<palm::PoseGate>(section_of(cfg, "pose_gate", keep));
  c.main.cursor = std::make_unique<interaction::CursorEngine>(section_of(cfg, "cursor", keep));
  c.main.click = std::make_unique<interaction::ClickDetector>(section_of(cfg, "click", keep));
  c.project_root = cfg.project_path("");
  c.main.gesture = std::make_unique<interaction::GestureDetector>(c.gesture_cfg, c.project_root, c.diagnostics_enabled);
  c.main.wave = std::make_unique<palm::WavePalmDetector>(c.gesture_cfg, c.project_root, c.diagnostics_enabled);
  c.main.rotate = std::make_unique<palm::RotationDetector>(c.gesture_cfg);
  const Json& intrinsics = section_of(cfg, "camera_intrinsics", keep);
  c.body.pnp = std::make_unique<body3d::PnPSolver>(intrinsics, body_3d);

  // 22-23. The body model the setting names; the GPU one is built (not loaded) here too.
  const std::string backend = json_string(*c.raw(), "body_backend", "the operator settings");
  // Built where every model switch builds it (backend_switch.cpp), so the two cannot differ.
  c.hand_offs.body_model.put(c.make_backend(backend));
  c.hand_offs.body_error.put(std::nullopt);

  // 24-25. Messages and the OSC/VMC sender. With the bench diagnostics off the client demand is
  // never asked.
  const bool diag = c.diagnostics_enabled;
  // A copy goes into the demand function below, which tests three things in order: the bench
  // switch, then that the callback exists, then its answer. A missing callback counts as no
  // demand.
  auto wants = c.cb.wants_diagnostics;
  c.main.broadcaster = std::make_unique<live::Broadcaster>(
      section_of(cfg, "broadcast", keep), [diag, wants] { return diag && wants && wants(); },
      [clock = c.deps.clock] { return clock->wall_ms(); });
  c.body.osc_output = std::make_unique<output::OscOutput>(c.raw);

  // 27. PTZ deciders.
  const Json& ptz_cfg = section_of(cfg, "ptz", keep);
  c.ptz.sample_interval_s = float_of(ptz_cfg, "position_sample_ms", "ptz") / 1000.0;
  c.ptz.follower = std::make_unique<ptz::PtzFollower>(ptz_cfg, intrinsics, c.raw);
  c.ptz.motion = std::make_unique<ptz::PtzMotion>(ptz_cfg, c.raw);
  // Without main_app the trace pointer stays null. Both users, the frame path's PTZ step and the
  // capture thread's, are handed trace.get() and so receive that null.
  if (install_paths().main_app) {
    c.ptz.trace = std::make_unique<PtzTrace>(cfg.project_path(PTZ_TRACE_FILE), int_of(ptz_cfg, "trace_rows", "ptz"));
  }
  c.ptz.manual = std::make_unique<ptz::PtzManual>(ptz_cfg, intrinsics);
  const bool center_on_start = settings::json_truthy(json_at(ptz_cfg, "center_on_start", "ptz"));
  c.ptz.home_pan = float_of(ptz_cfg, "home_pan_deg", "ptz");
  c.ptz.home_tilt = float_of(ptz_cfg, "home_tilt_deg", "ptz");
  // With center_on_start set, homing is due from the first moment. Until ptz_homed is set as well,
  // manual_refusal() turns down hand moves, so the two kinds of movement do not compete.
  c.hand_offs.ptz_home_wanted.store(center_on_start);

  // 28-29. Body hand-off state and the stage meters.
  c.hand_offs.body_result.put(PublishedBody{std::make_shared<const body::BodyResult>(), 0.0});
  auto mono = [clock = c.deps.clock] { return clock->mono_s(); };
  c.main.hand_meter = std::make_unique<silhouette::StageMeter>(mono);
  c.main.face_meter = std::make_unique<silhouette::StageMeter>(mono);
  c.mask.meter = std::make_unique<silhouette::StageMeter>(mono);
  // The first function gives monotonic time in whole milliseconds, rounded down: 1.2349 s becomes
  // 1234. The second gives wall time. Each holds its own share of the clock, so the clock lives as
  // long as they do.
  c.body.clock = std::make_unique<body::BodyClock>(
      [clock = c.deps.clock] { return static_cast<std::int64_t>(std::floor(clock->mono_s() * 1000.0)); },
      [clock = c.deps.clock] { return clock->wall_ms(); });

  // 31. Silhouette.
  c.mask.motion = std::make_unique<silhouette::MotionGauge>();
  // The two models differ when nothing is configured: mediapipe cleans its mask, while rtmw does
  // so only if its section has a truthy mask_clean. A back-end name that is not in this map counts
  // as cleaned. The outcome lands in hand_offs.mask_clean, which the mask stream's mode function
  // reads.
  c.body.mask_clean_by_backend = {{"mediapipe", true},
                             {"rtmw", rtmw.contains("mask_clean") && settings::json_truthy(rtmw.at("mask_clean"))}};
  const auto clean_it = c.body.mask_clean_by_backend.find(backend);
  c.hand_offs.mask_clean.store(clean_it == c.body.mask_clean_by_backend.end() ? true : clean_it->second);
  c.mask.scale = float_of(section_of(cfg, "broadcast", keep), "mask_stream_scale", "broadcast");

  // 32. Camera Setup stream settings.
  const auto raw_now = c.raw();  // held while the section is read
  const Json& setup = json_at(*raw_now, "camera_setup", "the configuration");
  c.setup.interval_ms = int_of(setup, "stream_throttle_ms", "camera_setup");
  c.setup.jpeg_quality = int_of(setup, "jpeg_quality", "camera_setup");
  // This is a copy because raw_now goes away with the constructor, while get_setup_metrics()
  // passes the address of c.setup.cfg on later.
  c.setup.cfg = setup;

  // 33. The Camera Setup and diagnostic pictures and the per-frame path.
  Core* core = &c;
  c.main.pictures = std::make_unique<PictureStreams>(PictureStreamParts{
      .on_setup_frame = c.wiring.on_setup_frame,
      .setup_has_consumers = c.wiring.setup_has_consumers,
      .setup_armed = [core] { return core->hand_offs.setup_profile.get().has_value(); },
      .setup_interval_ms = c.setup.interval_ms,
      .setup_jpeg_quality = c.setup.jpeg_quality,
      .diagnostics_enabled = c.diagnostics_enabled,
      .on_diag_frame = c.wiring.on_diag_frame,
      .diag_has_consumers = c.wiring.diag_has_consumers,
      .broadcaster = *c.main.broadcaster,
      .on_broadcast = [core](Json m) { core->cb.on_broadcast(std::move(m)); },
      .body_hands = [core] { return core->hand_offs.body_hands.get().value_or(nullptr); },
      .body_face = [core] { return core->hand_offs.body_face.get().value_or(nullptr); },
      .camera_horizon_rad = [core] { return core->hand_offs.camera_horizon_rad.load(); },
      .frame_count = [core] { return core->hand_offs.frame_count.load(); },
      .current_fps = [core] { return core->current_fps(); },
      .draw = {}});
  // This step dereferences nearly everything built above, the picture streams included, so it has
  // to stay after them. Moved further up, it would dereference pointers that are still null.
  c.main.frame_path = std::make_unique<FramePath>(FramePathParts{
      .roi = *c.main.roi,
      .hand = *c.main.hand,
      .pose = *c.main.pose,
      .cursor = *c.main.cursor,
      .click = *c.main.click,
      .gesture = *c.main.gesture,
      .wave = *c.main.wave,
      .rotate = *c.main.rotate,
      .hands_body = c.main.hands_body,
      .hand_follow = c.main.hand_follow,
      .hand_pool = *c.main.hand_pool,
      .face_tracker = c.main.face_tracker,
      .face_follow = *c.main.face_follow,
      .face_pool = *c.main.face_pool,
      .hand_meter = *c.main.hand_meter,
      .face_meter = *c.main.face_meter,
      .broadcaster = *c.main.broadcaster,
      .pictures = *c.main.pictures,
      .body_frame = c.hand_offs.body_frame,
      .body_result = c.hand_offs.body_result,
      .body_hands = c.hand_offs.body_hands,
      .body_face = c.hand_offs.body_face,
      .camera_horizon_rad = c.hand_offs.camera_horizon_rad,
      .body_pose3d = c.hand_offs.body_pose3d,
      .body_timing = c.hand_offs.body_timing,
      .hand_follow_cfg = c.hand_follow_cfg,
      .face_cfg = c.face_cfg,
      .raw = c.raw,
      .whole_body =
          [core] {
            // The slot is read at every call instead of keeping the answer, so the reply follows a
            // switch of the body model while the pipeline runs. No model gives false.
            const auto m = core->hand_offs.body_model.get();
            return m && m->rtmw;
          },
      .cb = c.cb,
      .ptz_step =
          [core](const body::BodyResult& body, double body_t, int w, int h, bool hand_presented) {
            // ptz.capture is still null when this lambda is made, since it is created in step 34.
            // That works because the pointer is read when the lambda is called, so no frame may be
            // processed before the constructor is done. The follow switch is also read on each
            // call, so an operator's change needs no restart.
            PtzSlots slots = core->ptz_slots();
            PtzDeciders deciders = core->ptz_deciders();
            const bool follow = switch_on(*core->raw(), "ptz_follow_enabled");
            ptz_frame_step(slots, deciders, core->ptz.capture->usable(), follow, body, hand_presented, w, h, body_t,
                           core->deps.clock->mono_s(), core->ptz.trace.get());
          },
      .ptz_telemetry = [core] { return ptz_telemetry(core->ptz_slots(), *core->ptz.follower); },
      .mono_s = [core] { return core->deps.clock->mono_s(); },
      .rates = [core] { return std::pair<double, double>{core->current_fps(), core->delivered_fps()}; }});

  // 34. The capture thread's PTZ step.
  PtzCaptureStep::Options ptz_opts;
  ptz_opts.backend = c.capture.backend;
  ptz_opts.home_pan = c.ptz.home_pan;
  ptz_opts.home_tilt = c.ptz.home_tilt;
  ptz_opts.sample_interval_s = c.ptz.sample_interval_s;
  ptz_opts.raw = c.raw;
  ptz_opts.mono_s = [core] { return core->deps.clock->mono_s(); };
  ptz_opts.wall_s = [core] { return static_cast<double>(core->deps.clock->wall_ms()) / 1000.0; };
  ptz_opts.probe = c.deps.ptz_probe;
  ptz_opts.trace = c.ptz.trace.get();
  // The step gets the same slots and deciders that the frame path's PTZ step works on. That is how
  // a target chosen on another thread reaches the one that owns the camera handle. The trace is
  // passed as a plain pointer and stays owned by c.ptz.
  c.ptz.capture = std::make_unique<PtzCaptureStep>(c.ptz_slots(), c.ptz_deciders(), ptz_opts);

  // 35. The camera watch and the bench aids.
  c.watch = std::make_unique<CameraWatchState>(CameraWatchState{
      .cam_device = c.hand_offs.cam_device,
      .cam_index = c.hand_offs.cam_index,
      .seen_devices = c.hand_offs.seen_devices,
      .cam_choice = [core] { return core->hand_offs.open_report.get().value_or(OpenReport{}).choice; },
      .last_frame_mono = c.hand_offs.last_frame_mono,
      .camera_listed = c.hand_offs.camera_listed,
      .chosen_cb = c.wiring.camera_chosen_cb,
      .request_reopen =
          [core] {
            core->hand_offs.camera_reopen_requested.store(true);
            core->log->info("Camera reopen flag set");
          },
      .list_cameras = c.deps.list_cameras});
  c.main.recording = std::make_unique<BenchRecording>(BenchRecordingParts{
      .capture_mode =
          [core] {
            // Width, height and rate are three separate atomics. Each is read whole, but the three
            // together are not one snapshot if set_capture_mode runs at the same time.
            return CaptureMode{core->hand_offs.cam_width.load(), core->hand_offs.cam_height.load(),
                               core->hand_offs.cam_fps.load()};
          },
      .set_capture_mode =
          [core](const CaptureMode& m) {
            core->hand_offs.cam_width.store(std::get<0>(m));
            core->hand_offs.cam_height.store(std::get<1>(m));
            core->hand_offs.cam_fps.store(std::get<2>(m));
          },
      .clear_body_frame = [core] { core->hand_offs.body_frame.put(std::nullopt); },
      .reopen_requested = c.hand_offs.camera_reopen_requested,
      .show =
          [core](const cv::Mat& frame, std::int64_t ts) {
            core->main.pictures->send_setup_frame(frame, body::BodyResult{}, tracking::HandResult{}, std::nullopt, ts);
          }});
  c.body.frozen_pose = std::make_unique<FrozenPose>(cfg.project_path(FROZEN_POSE_FILE),
                                                     [&w = c.hand_offs.cam_width] { return w.load(); });
}

PtzSlots EdgePipeline::Core::ptz_slots() {
  // The flags among these are atomics, which cannot be copied, so the bundle refers to the
  // hand-off values themselves. One that is kept, as PtzCaptureStep keeps its own, sees later
  // changes and must not outlive the Core.
  return PtzSlots{.state = hand_offs.ptz_state,
                  .pending = hand_offs.ptz_pending,
                  .zoom_pending = hand_offs.ptz_zoom_pending,
                  .home_wanted = hand_offs.ptz_home_wanted,
                  .homed = hand_offs.ptz_homed,
                  .home_attempts = hand_offs.ptz_home_attempts,
                  .home_last_issue_t = hand_offs.ptz_home_last_issue_t};
}

PtzDeciders EdgePipeline::Core::ptz_deciders() {
  // All three deciders must exist by now, as the pointers are dereferenced without a test. The
  // constructor makes them in step 27, ahead of the first call.
  return PtzDeciders{.follower = *ptz.follower, .motion = *ptz.motion, .manual = *ptz.manual};
}

EdgePipeline::~EdgePipeline() {
  try {
    // An exception that leaves a destructor ends the program, so it is logged instead. After an
    // explicit stop() this call returns at once.
    stop();
  } catch (const std::exception& e) {
    core_->log->error("Stopping the pipeline failed: {}", e.what());
  }
}

Json EdgePipeline::Core::raw_snapshot_key(const char* key) const {
  // The result is returned by value because the snapshot is let go on return; a reference into it
  // could be left dangling.
  const auto snap = raw();
  return json_at(*snap, key, "the operator settings");
}

std::shared_ptr<PipelineThread> EdgePipeline::Core::spawn(const std::string& name, void (Core::*entry)()) {
  // The thread's function holds this share, so the Core lives until the last thread has ended,
  // even if the EdgePipeline object went first. It requires a Core owned by a shared_ptr, which
  // the constructor's make_shared provides.
  std::shared_ptr<Core> self = shared_from_this();
  // Counted before the thread starts. Counted inside the thread, a stop() at the wrong moment
  // could read 0 and clean up under a thread that is just beginning.
  lifecycle.threads_running.fetch_add(1);
  return PipelineThread::start(name, [self, entry] {
    // A destructor does the counting so that it also happens when the thread body throws.
    // fetch_sub returns the value before the subtraction, so 1 means this was the last thread.
    // With two threads left over after stop(), the first to end gets 2 and does nothing, and the
    // second gets 1 and cleans up.
    struct Exit {
      Core* c;
      ~Exit() {
        if (c->lifecycle.threads_running.fetch_sub(1) == 1 && c->lifecycle.cleanup_deferred.load()) c->cleanup();
      }
    } exit{self.get()};
    ((*self).*entry)();
  });
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void EdgePipeline::start() {
  Core& c = *core_;
  // stop() shuts down the worker pools and may close the models, and nothing here builds them
  // again, so a restart is turned down before `started` is touched.
  if (c.lifecycle.stopped.load()) {
    c.log->error("A stopped pipeline is not started again; build a new one");
    return;
  }
  // The exchange sets the flag and reads its old value in one step, so of two callers at the same
  // moment just one goes on.
  if (c.lifecycle.started.exchange(true)) {
    c.log->warn("Edge pipeline already started");
    return;
  }
  // No 1 ms timer request on this platform: its waits are not rounded to a 15.6 ms tick.
  c.lifecycle.stop_event.clear();
  const double now = c.deps.clock->mono_s();
  // All three heartbeats are stamped although only one thread is spawned here. get_health() then
  // counts the ages from the start, instead of showing null until each thread has written its
  // first stamp.
  c.lifecycle.hb_capture.store(now);
  c.lifecycle.hb_body.store(now);
  c.lifecycle.hb_main.store(now);
  c.lifecycle.main_thread.put(c.spawn("EdgePipeline", &Core::run));
  c.log->info("Edge pipeline started");
}

void EdgePipeline::stop() {
  Core& c = *core_;
  // The first caller does the work and a later one returns immediately, possibly while the first
  // is still waiting for threads. A return from stop() thus means everything is finished only for
  // the first caller.
  if (c.lifecycle.stopped.exchange(true)) return;
  if (c.deps.cancel_downloads) c.deps.cancel_downloads();
  c.lifecycle.stop_event.set();
  c.main.hand_pool->shutdown();
  // take() empties the slot as it hands the worker over, so no one else finds it there to stop it
  // a second time. set_mask_callbacks() replaces a worker in the same way.
  if (auto w = c.wiring.mask_worker.take(); w && *w) (*w)->stop();
  c.main.face_pool->shutdown();
  bool all_ended = true;
  for (auto* slot : {&c.lifecycle.capture_thread, &c.lifecycle.body_thread, &c.lifecycle.main_thread}) {
    const auto t = slot->get();
    // A slot is empty when its thread was never started. For a pipeline that is stopped without a
    // start, all three are skipped, all_ended stays true and cleanup() runs right here.
    if (!t || !*t) continue;
    // The limit applies to each thread in turn, not to the whole stop: with a limit of 5 s, three
    // stuck threads hold the caller for about 15 s.
    if (!(*t)->join_for(c.deps.join_timeout_s)) {
      all_ended = false;
      c.log->warn("{} thread did not end within {:.1f} s; it releases what it uses when it ends", (*t)->name(),
                  c.deps.join_timeout_s);
    }
  }
  // The content camera stream of a stopped pipeline gets no frames again: stop its worker too.
  if (auto w = c.wiring.camera_worker.take(); w && *w) (*w)->stop();
  // cleanup() releases the camera and closes the models, which a running thread may be using. It
  // is called directly only when every join succeeded; otherwise the last thread to leave does it.
  if (all_ended) {
    c.cleanup();
  } else {
    // The flag is set before the counter is read, while an ending thread lowers the counter before
    // it reads the flag. This crossed order is what makes at least one side see the other. Reading
    // the counter first would leave a gap in which the last thread ends and neither cleans up.
    c.lifecycle.cleanup_deferred.store(true);
    // A straggler that ended meanwhile found the flag unset; clean up for it. The same counter
    // its exit lowered decides, so one of the two always cleans up (cleanup runs once).
    if (c.lifecycle.threads_running.load() == 0) c.cleanup();
  }
  c.log->info("Edge pipeline stopped");
}

void EdgePipeline::Core::cleanup() {
  // stop() and the last thread can both arrive here. The lock makes the second one wait, and it
  // then finds cleaned_up set and leaves.
  std::lock_guard lock(lifecycle.cleanup_mu);
  if (lifecycle.cleaned_up) return;
  lifecycle.cleaned_up = true;
  // The call can come from ~Exit, a destructor, where an escaping exception would end the program.
  // That is why failures are logged and go no further.
  try {
    release_cap();
    const auto m = hand_offs.body_model.get();
    if (m && m->detector) m->detector->close();
    main.hand->close();
    main.face_tracker->close();
    for (auto& [side, t] : main.hands_body) t->close();
  } catch (const std::exception& e) {
    log->error("Closing the pipeline's models failed: {}", e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Stream wiring

void EdgePipeline::set_diag_callbacks(FrameSink on_diag_frame, ConsumerPredicate has_consumers_fn) {
  // The sink is stored before the predicate, so on first wiring a reader that is told there are
  // consumers already has somewhere to send the picture. set_setup_callbacks() keeps the same
  // order.
  core_->wiring.on_diag_frame.put(std::move(on_diag_frame));
  core_->wiring.diag_has_consumers.put(std::move(has_consumers_fn));
}

void EdgePipeline::set_setup_callbacks(FrameSink on_setup_frame, ConsumerPredicate has_consumers_fn) {
  core_->wiring.on_setup_frame.put(std::move(on_setup_frame));
  core_->wiring.setup_has_consumers.put(std::move(has_consumers_fn));
}

void EdgePipeline::set_camera_callbacks(FrameSink on_camera_frame, ConsumerPredicate has_consumers_fn,
                                        int stream_width, int quality) {
  core_->wiring.camera_has_consumers.put(std::move(has_consumers_fn));
  // Between this take() and the put() below the slot is empty. The capture loop tests for a worker
  // on each frame and just skips the submit, so frames in that gap are left out of this stream and
  // the capture goes on.
  if (auto old = core_->wiring.camera_worker.take(); old && *old) (*old)->stop();
  core_->wiring.camera_worker.put(
      std::make_shared<camera::CameraStreamWorker>(std::move(on_camera_frame), stream_width, quality));
}

void EdgePipeline::set_mask_callbacks(FrameSink on_mask_frame, ConsumerPredicate has_consumers_fn, MaskModeFn mode_fn) {
  Core& c = *core_;
  // Stored as a copy, because the same sink is moved into the new worker further down.
  c.wiring.on_mask_frame.put(on_mask_frame);
  if (auto old = c.wiring.mask_worker.take(); old && *old) (*old)->stop();
  c.wiring.mask_mode_fn.put(std::move(mode_fn));
  // The Core owns the worker and the worker owns the mode function, so a shared_ptr here would
  // close a circle that is never freed. A plain pointer would not do either, since someone else
  // may still hold the worker when the Core is gone. In that case lock() gives null and the mode
  // is "raw".
  std::weak_ptr<Core> weak = core_;
  // "raw" while the running model's silhouette is not to be cleaned; else the stream's choice.
  auto mode = [weak]() -> std::string {
    const auto core = weak.lock();
    if (!core || !core->hand_offs.mask_clean.load()) return "raw";
    const auto fn = core->wiring.mask_mode_fn.get();
    // Without a mode function for the stream the choice is "clean". The function is looked up at
    // each call, so a newly set one also reaches a worker that is already running.
    return fn && *fn ? (*fn)() : std::string("clean");
  };
  // Each worker gets a cleaner of its own: a replaced worker may still be finishing a mask.
  c.wiring.mask_worker.put(std::make_shared<silhouette::MaskWorker>(std::move(on_mask_frame),
                                                             std::make_shared<silhouette::MaskFilter>(), mode,
                                                             c.mask.scale));
  // The predicate comes last, so on first wiring nothing reports mask consumers before there is a
  // worker to serve them.
  c.wiring.mask_has_consumers.put(std::move(has_consumers_fn));
}

void EdgePipeline::set_camera_chosen_callback(CameraChosenCallback cb) {
  // The camera watch reads this slot at the moment it switches cameras, so the callback may be set
  // or replaced after start() as well.
  core_->wiring.camera_chosen_cb.put(std::move(cb));
}

// The detector belongs to the Core, so the reference must not be kept beyond the pipeline's life.
interaction::GestureDetector& EdgePipeline::gesture_detector() { return *core_->main.gesture; }

// ---------------------------------------------------------------------------------------------
// Snapshots

PipelineHealth EdgePipeline::get_health() const {
  const Core& c = *core_;
  // One reading of the clock serves all three threads, so their ages can be compared with each
  // other.
  const double now = c.deps.clock->mono_s();
  auto health = [now](double stamp, const std::optional<std::shared_ptr<PipelineThread>>& t) {
    ThreadHealth th;
    // A stamp of 0.0 means no heartbeat yet and leaves the age unset. Otherwise the age is in
    // milliseconds with one decimal: a stamp of 12.0 s read at 12.0345 s gives 34.5.
    if (stamp != 0.0) th.age_ms = py_round((now - stamp) * 1000.0, 1);
    th.alive = t && *t && (*t)->running();
    if (t && *t) th.error = (*t)->error();
    return th;
  };
  PipelineHealth h;
  h.capture = health(c.lifecycle.hb_capture.load(), c.lifecycle.capture_thread.get());
  h.body = health(c.lifecycle.hb_body.load(), c.lifecycle.body_thread.get());
  h.main = health(c.lifecycle.hb_main.load(), c.lifecycle.main_thread.get());
  h.frames_processed = c.hand_offs.frame_count.load();
  h.measured_fps = py_round(c.current_fps(), 1);
  h.camera_ok = c.hand_offs.camera_ok.load();
  const auto m = c.hand_offs.body_model.get();
  h.body_backend = m ? m->name : "";
  h.body_ready = c.hand_offs.body_ready.load();
  const auto err = c.hand_offs.body_error.get();
  if (err) h.body_error = *err;
  h.hand_ready = c.hand_offs.hand_ready.load();
  h.hand_error = c.hand_offs.hand_error.get();
  return h;
}

Json EdgePipeline::get_output_stats() const { return core_->body.osc_output->stats().to_json(); }

double EdgePipeline::delivered_fps() const { return core_->delivered_fps(); }

Json EdgePipeline::camera_state() const {
  const Core& c = *core_;
  // One copy of the report serves the whole answer, so device, name, choice and opened size belong
  // to the same opening even if the camera is reopened meanwhile.
  const OpenReport r = c.hand_offs.open_report.get().value_or(OpenReport{});
  // The capture loop puts 0 by 0 here after each successful opening and the real size with the
  // first good frame. Zeros therefore mean that the current opening has not delivered a picture
  // yet.
  const auto wh = c.hand_offs.frame_wh.get().value_or(std::pair<int, int>{0, 0});
  const double opened_at = c.hand_offs.cam_open_mono.load();
  Json j = Json::object();
  j["device"] = r.opened;
  j["name"] = r.opened_name;
  // This can differ from "device": while a fallback camera is open, the remembered one is still
  // the absent camera.
  j["remembered"] = c.hand_offs.cam_device.get().value_or("");
  j["choice"] = r.choice;
  j["mode_choice"] = r.mode_choice;
  j["opened"] = Json{{"width", r.open_w}, {"height", r.open_h}, {"fps", fps_json(r.open_fps)}};
  j["modes_error"] = r.modes_error;
  j["frame"] = Json{{"width", wh.first}, {"height", wh.second}};
  // The capture loop stamps this time on a successful opening and does not clear it on a close, so
  // the count runs on while a lost camera is being looked for. 0.0 stands for a pipeline that has
  // not opened a camera.
  j["since_open_s"] = opened_at == 0.0 ? 0.0 : py_round(c.deps.clock->mono_s() - opened_at, 1);
  // The latest opening refused the camera's size: what it delivers, why, and the remedy.
  j["refused"] = nullptr;
  if (const auto refused = c.hand_offs.geometry_refusal.get()) {
    const camera::Banner why = camera::refused_size_banner({refused->width, refused->height},
                                                           {refused->wanted_width, refused->wanted_height});
    j["refused"] = Json{{"width", refused->width}, {"height", refused->height}, {"reason", why.title},
                        {"remedy", why.body}};
  }
  return j;
}

LiveCapture EdgePipeline::get_live_capture() const {
  // The size and pixel format come from the read-back slot, while the rate is the measured one, so
  // it can be below what the camera was asked for.
  const auto rb = core_->hand_offs.read_back.get().value_or(ReadBack{});
  return LiveCapture{rb.width, rb.height, core_->current_fps(), rb.fourcc};
}

bool EdgePipeline::camera_ok() const { return core_->hand_offs.camera_ok.load(); }

std::string EdgePipeline::backend() const {
  const auto m = core_->hand_offs.body_model.get();
  return m ? m->name : "";
}

std::shared_ptr<const body::BodyResult> EdgePipeline::body_result() const {
  const auto p = core_->hand_offs.body_result.get();
  // The pointer returned is not null even before the first result: an empty result is made for the
  // caller, who can use it without a test.
  return p && p->result ? p->result : std::make_shared<const body::BodyResult>();
}

// ---------------------------------------------------------------------------------------------
// Camera control

void EdgePipeline::set_setup_profile(std::optional<camera::CameraProfile> profile) {
  core_->hand_offs.setup_profile.put(std::move(profile));
}

std::optional<camera::CameraProfile> EdgePipeline::get_setup_camera_profile() const {
  return core_->hand_offs.setup_profile.get();
}

void EdgePipeline::request_camera_reopen() {
  // This only raises a flag and returns before anything has happened. The capture loop clears it
  // with an exchange when it gets there, so several requests made before that moment lead to a
  // single reopen.
  core_->hand_offs.camera_reopen_requested.store(true);
  core_->log->info("Camera reopen flag set");
}

void EdgePipeline::reload_backend() { core_->hand_offs.reload_requested.store(true); }

Json EdgePipeline::get_setup_metrics() const {
  Core& c = *core_;
  SetupSnapshotInputs in;
  in.profile_bound = c.hand_offs.setup_profile.get().has_value();
  in.setup_cfg = &c.setup.cfg;
  const auto published = c.hand_offs.body_result.get();
  // `in` carries plain pointers to the body, the hand and the settings. The locals here own those
  // objects and must stay alive until setup_metrics_answer() has returned; a pointer taken from a
  // temporary would dangle.
  const std::shared_ptr<const body::BodyResult> body =
      published && published->result ? published->result : std::make_shared<const body::BodyResult>();
  in.body = body.get();
  const std::optional<tracking::HandResult> hand = c.main.frame_path->last_hand_for_setup();
  in.hand = hand ? &*hand : nullptr;
  // OpenCV's cols and rows are width and height, in that order. Before the first frame the size
  // stays unset.
  if (const auto f = c.hand_offs.latest_frame.get()) in.frame_wh = std::pair<int, int>{f->frame.cols, f->frame.rows};
  in.current_fps = c.current_fps();
  in.current_body_fps = c.current_body_fps();
  in.body_interval_s = c.hand_offs.body_interval_s.load();
  in.actual_fourcc = c.hand_offs.read_back.get().value_or(ReadBack{}).fourcc;
  in.cam_backend = c.capture.backend;
  in.ptz_state = c.hand_offs.ptz_state.get();
  in.follower = c.ptz.follower.get();
  in.manual = c.ptz.manual.get();
  const auto raw = c.raw();
  in.raw = raw.get();
  in.now_mono_s = c.deps.clock->mono_s();
  return setup_metrics_answer(in);
}

void EdgePipeline::start_recording(std::shared_ptr<FrameRecorder> recorder, const std::string& path, int width,
                                   int height, double fps) {
  core_->main.recording->start(std::move(recorder), path, width, height, fps);
}

Json EdgePipeline::stop_recording() { return core_->main.recording->stop(); }

Json EdgePipeline::get_recording_state() const { return core_->main.recording->state(); }

// ---------------------------------------------------------------------------------------------
// Manual PTZ. The targets reach the capture thread through the two pending slots.

namespace {

using MoveBase = PtzMoveBase;

// Returns why a hand move cannot be made now, or nothing when it can. `base` is filled in the
// second case, so callers may dereference it once they have got past the refusal.
std::optional<std::string> manual_refusal(EdgePipeline::Core& c, std::optional<MoveBase>& base) {
  if (auto why = ptz_unavailable(c)) return why;
  if (c.hand_offs.ptz_home_wanted.load() && !c.hand_offs.ptz_homed.load()) {
    return std::string("the camera is re-centering; try again in a moment");
  }
  base = ptz_manual_base(c.ptz_deciders(), c.ptz_slots());
  if (!base) return std::string("no position reading from the camera yet");
  return std::nullopt;
}

void manual_move(EdgePipeline::Core& c, double pan, double tilt, std::optional<double> zoom = std::nullopt) {
  // The slot keeps the latest value, so moves that come faster than the capture thread takes them
  // do not queue up: an aim at 10 degrees followed at once by one at 20 leaves just the 20. The
  // zoom slot is left untouched when no zoom is given.
  c.hand_offs.ptz_pending.put(std::pair<double, double>{pan, tilt});
  if (zoom) c.hand_offs.ptz_zoom_pending.put(*zoom);
  c.ptz.follower->notify_moved(pan, tilt, zoom);
  c.ptz.manual->touch(c.deps.clock->mono_s());
}

}  // namespace

std::optional<std::string> EdgePipeline::request_home() {
  Core& c = *core_;
  // There are three outcomes. With no camera open the reason is returned. An open camera without
  // PTZ control counts as homed, and a controllable one gets a new homing run; both of these
  // return nothing, which callers read as accepted.
  auto why = ptz_unavailable(c);
  // Nothing open to move: the request is refused and changes nothing, so a start-up homing that
  // is still due is left to the camera that opens later.
  if (why && !c.ptz.capture->camera_open()) {
    c.log->info("PTZ home skipped: {}", *why);
    return why;
  }
  // The counters are cleared before the run is announced, so attempts used up by an earlier run do
  // not count against this one.
  c.hand_offs.ptz_home_attempts.store(0);
  c.hand_offs.ptz_home_last_issue_t.store(0.0);
  c.hand_offs.ptz_home_wanted.store(true);
  // An open camera with nothing to move: the run ends here rather than waiting for frames that
  // would only end it, and holding every hand move back meanwhile. Its re-centre is done.
  if (why) {
    c.hand_offs.ptz_homed.store(true);
    c.log->info("PTZ home skipped: this camera has no PTZ control");
    return std::nullopt;
  }
  c.hand_offs.ptz_homed.store(false);  // last, so the capture thread never sees a new run with old counters
  return std::nullopt;
}

std::optional<std::string> EdgePipeline::ptz_manual_aim(double pan_deg, double tilt_deg) {
  std::optional<MoveBase> base;
  // An absolute aim does not need the base position, but the check still applies: without a
  // position reading the move is refused like the others.
  if (auto refusal = manual_refusal(*core_, base)) return refusal;
  const auto [pan, tilt] = core_->ptz.manual->clamp(pan_deg, tilt_deg);
  manual_move(*core_, pan, tilt);
  return std::nullopt;
}

std::optional<std::string> EdgePipeline::ptz_manual_center(double x, double y) {
  std::optional<MoveBase> base;
  if (auto refusal = manual_refusal(*core_, base)) return refusal;
  const auto rb = core_->hand_offs.read_back.get().value_or(ReadBack{});
  // The frame size is needed to turn a point in the picture into angles. It is zero until a
  // read-back has been published.
  if (rb.width <= 0 || rb.height <= 0) return std::string("the camera is not delivering frames");
  // The point is given as a fraction of the picture, with 0.5 and 0.5 at its middle. A click just
  // outside is pulled to the edge: 1.3 becomes 1.0.
  const double cx = std::clamp(x, 0.0, 1.0);
  const double cy = std::clamp(y, 0.0, 1.0);
  const auto [pan, tilt] = core_->ptz.manual->center_target(base->pos, base->zoom, rb.width, rb.height, cx, cy);
  manual_move(*core_, pan, tilt);
  return std::nullopt;
}

std::optional<std::string> EdgePipeline::ptz_manual_zoom(double zoom) {
  std::optional<MoveBase> base;
  if (auto refusal = manual_refusal(*core_, base)) return refusal;
  // manual_move() writes a pan and tilt target on every call, so a pure zoom passes the base
  // position back in and the camera keeps its aim.
  manual_move(*core_, base->pos.first, base->pos.second, core_->ptz.manual->clamp_zoom(zoom));
  return std::nullopt;
}

std::optional<std::string> EdgePipeline::ptz_manual_velocity(double x, double y) {
  std::optional<MoveBase> base;
  if (auto refusal = manual_refusal(*core_, base)) return refusal;
  // Unlike the other manual moves, this one puts no target in the pending slots. It gives the
  // manual decider a speed and the time it was asked for.
  core_->ptz.manual->set_velocity(x, y, core_->deps.clock->mono_s());
  return std::nullopt;
}

// No refusal is checked here, so following can be resumed while no camera is open or a homing run
// is still going on.
void EdgePipeline::ptz_resume_follow() { core_->ptz.manual->resume(); }

}  // namespace velmora::pipeline
