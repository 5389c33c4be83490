// Body model switching: the one place that knows how each body model is built, loaded and
// installed, so that start-up, a live change of `body_backend` and a reload cannot build them
// differently. Installing a model re-derives everything that depends on which model runs.
#include <algorithm>
#include <utility>
#include <chrono>
#include <cmath>

#include "pipeline/pipeline_core.h"
#include "settings/config.h"

namespace velmora::pipeline {

namespace {
const char* const STANDARD = "mediapipe";
const char* const WHOLE_BODY = "rtmw";

// The per-model entry for `name`; a name other than the two uses the standard model's.
template <class T>
const T& per_model(const std::map<std::string, T>& table, const std::string& name) {
  const auto it = table.find(name);
  return it != table.end() ? it->second : table.at(STANDARD);
}
}  // namespace

BodyModel EdgePipeline::Core::make_backend(const std::string& name) {
  BodyModel m;
  m.name = name;
  if (name == WHOLE_BODY) {
    std::shared_ptr<WholeBodyBackend> wb = deps.whole_body_factory(body_cfg, rtmw_cfg, *body.pnp, roi_cfg);
    std::weak_ptr<Core> weak = weak_from_this();
    wb->set_matte_sink([weak](const cv::Mat& alpha, std::int64_t ts_ms) {
      if (const auto core = weak.lock()) core->on_matte(alpha, ts_ms);
    });
    m.detector = wb;
    m.whole_body = wb;
    m.rtmw = true;
  } else {
    m.detector = std::make_shared<body::BodyDetector>(body_cfg, body::pose_landmarker_step_factory(deps.pose_factory));
  }
  return m;
}

bool EdgePipeline::Core::init_backend(const BodyModel& m) {
  if (m.rtmw) return m.detector->initialize();
  return m.detector->initialize(cfg->project_path(json_string(body_cfg, "model_path", "body_detection")));
}

namespace {
// Why a model did not load: the whole-body backend says so itself (a refusal without a GPU
// names the probe's reason); the standard detector's failure carries the cause it logged (a
// missing or damaged bundle, for one).
std::string load_failure(const BodyModel& m) {
  const std::optional<std::string> why = m.detector->init_error();
  if (m.whole_body && why) return *why;
  return "the detector reported initialize() failed" + (why ? ": " + *why : std::string());
}
}  // namespace

namespace {
// What the health says while the whole-body model files are fetched off the body thread.
std::string fetch_text(bool ready, const std::string& running, const std::string& what) {
  return "the '" + std::string(WHOLE_BODY) + "' body backend is waiting for its model files (fetching " + what + ")" +
         (ready ? ", running '" + running + "' meanwhile" : "");
}
}  // namespace

double EdgePipeline::Core::backend_interval_s(const std::string& name) const {
  if (name == WHOLE_BODY) return json_number(rtmw_cfg, "body_interval_ms", "rtmw") / 1000.0;
  return json_number(body_cfg, "update_interval_ms", "body_detection") / 1000.0;
}

void EdgePipeline::Core::set_backend(BodyModel m) {
  const std::string name = m.name;
  const bool rtmw = m.rtmw;
  hand_offs.body_model.put(std::move(m));
  hand_offs.body_interval_s.store(backend_interval_s(rtmw ? WHOLE_BODY : name));
  const std::string key = rtmw ? WHOLE_BODY : name;
  body.bone_filter = std::make_unique<body3d::BoneFilter>(per_model(body.bone_smoothing_by_backend, key));
  body.bone_solve = per_model(body.bone_solve_by_backend, key);
  body.pnp->set_min_visibility(per_model(body.pnp_min_vis_by_backend, key));
  const auto hold = body.pnp_hold_by_backend.find(key);
  body.pnp_hold_ms = hold != body.pnp_hold_by_backend.end() ? hold->second : 0.0;
  const bool clean = per_model(body.mask_clean_by_backend, key);
  hand_offs.mask_clean.store(clean);
  log->info("Body mask stream: {} on {}",
            clean ? "cleaned by edge/mask_filter" : "the model's own mask, uncleaned (?mode=clean is honoured as raw)",
            name);
  body.pnp_last_valid.reset();
  body.pnp_last_valid_ts = 0;
}

void EdgePipeline::Core::note_attempt(const std::string& name, double now) {
  if (name != body.last_attempted_backend) {
    // Another name is retried from the shortest wait.
    body.failed_attempts = 0;
  }
  body.last_attempted_backend = name;
  body.last_attempt_mono = now;
}

// The wait before the next attempt counts from here, the failed attempt's end: an attempt that
// took longer than the wait (a model download that timed out) is not followed by another at once.
void EdgePipeline::Core::note_failure() {
  ++body.failed_attempts;
  body.last_attempt_mono = deps.clock->mono_s();
}

void EdgePipeline::Core::note_loaded() { body.failed_attempts = 0; }

double EdgePipeline::Core::retry_wait_s() const {
  const int doublings = std::min(std::max(body.failed_attempts - 1, 0), 30);
  return std::min(deps.body_retry_max_s, deps.body_retry_s * std::ldexp(1.0, doublings));
}

void EdgePipeline::Core::bring_up_backend() {
  BodyModel m = *hand_offs.body_model.get();
  note_attempt(m.name, deps.clock->mono_s());
  bool ok = false;
  std::string why;
  try {
    ok = init_backend(m);
  } catch (const std::exception& e) {
    why = e.what();
  }
  // A detector that answered false has logged its reason itself.
  const bool reported = !ok && why.empty();
  if (reported) why = m.whole_body ? load_failure(m) : m.detector->init_error().value_or("");
  // The retries of this name wait from here on.
  if (!ok) note_failure();
  if (!ok && m.rtmw) {
    // The GPU backend refused (no GPU, no runtime) or failed: the standard body model runs
    // instead, and the health says why the named one does not. A start that found its model
    // files missing and their fetch under way has not failed: it waits for them, and the
    // backend is tried again as soon as the fetch ends.
    const std::optional<std::string> fetching = deps.whole_body_fetching ? deps.whole_body_fetching() : std::nullopt;
    const std::string text = fetching ? fetch_text(true, STANDARD, *fetching)
                                      : "the '" + m.name + "' body backend failed to initialize, running '" +
                                            std::string(STANDARD) + "' instead" + (why.empty() ? "" : ": " + why);
    if (fetching) {
      log->info("Body backend {} waits for its model files (fetching {}), running {} meanwhile", m.name, *fetching,
                STANDARD);
      body.whole_body_fetch_seen = true;
    } else {
      // One refused start is one ERROR line: the detector's, when it logged the cause.
      log->log(reported ? spdlog::level::warn : spdlog::level::err, "{}", text);
    }
    try {
      m.detector->close();
    } catch (const std::exception& e) {
      log->warn("closing the refused body backend: {}", e.what());
    }
    BodyModel fallback = make_backend(STANDARD);
    bool fallback_ok = false;
    try {
      fallback_ok = init_backend(fallback);
    } catch (const std::exception& e) {
      log->error("Body backend {} failed to load too: {}", STANDARD, e.what());
    }
    if (fallback_ok) {
      set_backend(fallback);
      hand_offs.body_error.put(text);
      hand_offs.body_ready.store(true);
      log->info("Body backend: {}, cadence {:.0f} ms", STANDARD, hand_offs.body_interval_s.load() * 1000.0);
      return;
    }
  }
  if (!ok) {
    const std::string text = "the '" + m.name +
                             "' body backend failed to initialize -- see the error above. Change body_backend on the "
                             "Control page, or in data/config/edge_settings.json, to recover." +
                             (why.empty() ? "" : " (" + why + ")");
    hand_offs.body_error.put(text);
    hand_offs.body_ready.store(false);
    throw Error(text);
  }
  set_backend(m);
  note_loaded();
  hand_offs.body_error.put(std::nullopt);
  hand_offs.body_ready.store(true);
  log->info("Body backend: {}, cadence {:.0f} ms", m.name, hand_offs.body_interval_s.load() * 1000.0);
}

void EdgePipeline::Core::load_hand_models() {
  const std::string path = cfg->project_path(HAND_MODEL);
  main.hand->initialize(path);
  const auto m = hand_offs.body_model.get();
  // The whole-body model tracks both hands itself.
  if (!m || !m->rtmw) {
    for (auto& [side, t] : main.hands_body) t->initialize(path);
  }
  note_hand_models();
}

void EdgePipeline::Core::note_hand_models() {
  std::vector<const tracking::HandTracker*> wanted{main.hand.get()};
  const auto m = hand_offs.body_model.get();
  if (!m || !m->rtmw) {
    for (const auto& [side, t] : main.hands_body) wanted.push_back(t.get());
  }
  bool ready = true;
  std::optional<std::string> error;
  for (const tracking::HandTracker* t : wanted) {
    if (t->initialized()) continue;
    ready = false;
    if (!error) error = "the hand model failed to load: " + t->init_error().value_or("not loaded");
  }
  hand_offs.hand_error.put(error);
  hand_offs.hand_ready.store(ready);
}

void EdgePipeline::Core::ensure_backend() {
  const std::string want = json_string(*raw(), "body_backend", "the operator settings");
  const BodyModel running = *hand_offs.body_model.get();
  const bool ready = hand_offs.body_ready.load();
  const bool reload = hand_offs.reload_requested.load();
  if (ready && want == running.name && !reload) {
    // The setting names the running model again: an earlier refusal of another one is over.
    if (hand_offs.body_error.get()) {
      hand_offs.body_error.put(std::nullopt);
      note_attempt(running.name, body.last_attempt_mono);  // naming the other one again tries it at once
      note_loaded();
    }
    return;
  }

  // While the whole-body model files are fetched (off this thread) the running model goes on and
  // no attempt is made; once the fetch has ended the backend is tried at once.
  if (want == WHOLE_BODY && deps.whole_body_fetching) {
    if (const auto what = deps.whole_body_fetching()) {
      body.whole_body_fetch_seen = true;
      hand_offs.body_error.put(fetch_text(ready, running.name, *what));
      return;
    }
  }
  const bool fetched = std::exchange(body.whole_body_fetch_seen, false) && want == WHOLE_BODY;

  const double now = deps.clock->mono_s();
  if (want != STANDARD && want != WHOLE_BODY) {
    // Said on every body cycle while the setting holds it; nothing is loaded, nothing pauses.
    hand_offs.reload_requested.store(false);
    note_attempt(want, now);
    log->error("body_backend '{}' is not a backend; staying on {}", want, running.name);
    return;
  }
  // A failed name is tried again after a wait that doubles with each failure (whether nothing
  // runs or another model keeps running); a changed name is tried at once. The health keeps
  // the cause of the last failure.
  const bool retry = want == body.last_attempted_backend && !reload && !fetched;
  if (retry && now - body.last_attempt_mono < retry_wait_s()) return;
  hand_offs.reload_requested.store(false);
  note_attempt(want, now);

  // The model named and not loaded (it failed at start-up or at the last retry): load it again.
  if (!ready && want == running.name) {
    log->info("Body backend {} is not loaded; trying again", want);
    std::string why;
    bool ok = false;
    try {
      ok = init_backend(running);
      if (!ok) why = load_failure(running);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!ok) {
      log->error("Body backend {} failed to load again: {}", want, why);
      hand_offs.body_error.put("the '" + want + "' body backend failed to load: " + why);
      note_failure();
      return;
    }
    if (!running.rtmw) {
      for (auto& [side, t] : main.hands_body) {
        if (!t->initialized()) t->initialize(cfg->project_path(HAND_MODEL));
      }
    }
    set_backend(running);
    note_hand_models();
    note_loaded();
    hand_offs.body_error.put(std::nullopt);
    hand_offs.body_ready.store(true);
    log->info("Body backend now {} (cadence {:.0f} ms)", want, hand_offs.body_interval_s.load() * 1000.0);
    return;
  }

  log->info("Body backend: {} -> {} (loading models, the body loop pauses)", running.name, want);
  const double t0 = deps.clock->mono_s();
  std::optional<BodyModel> det;
  std::string why;
  bool ok = false;
  try {
    det = make_backend(want);
    ok = init_backend(*det);
    if (!ok) why = load_failure(*det);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!ok) {
    if (det && det->detector) {
      try {
        det->detector->close();
      } catch (...) {
      }
    }
    // The attempt found the model files missing and their fetch under way: not a failure.
    if (const auto what = deps.whole_body_fetching ? deps.whole_body_fetching() : std::nullopt; what && det && det->rtmw) {
      log->info("Body backend {} waits for its model files, staying on {}: {}", want, running.name, why);
      body.whole_body_fetch_seen = true;
      hand_offs.body_error.put(fetch_text(ready, running.name, *what));
      return;
    }
    log->error("Body backend {} failed to load, staying on {}: {}", want, running.name, why);
    hand_offs.body_error.put(ready ? "the '" + want + "' body backend failed to load, staying on '" + running.name +
                                         "': " + why
                                   : "the '" + want + "' body backend failed to load: " + why);
    note_failure();
    return;
  }
  if (want == STANDARD) {
    for (auto& [side, t] : main.hands_body) {
      if (!t->initialized()) t->initialize(cfg->project_path(HAND_MODEL));
    }
  }
  set_backend(*det);
  note_hand_models();
  note_loaded();
  hand_offs.body_error.put(std::nullopt);
  hand_offs.body_ready.store(true);

  // Forget the old model's tracking state. The crop engines belong to the main loop, which
  // resets them before its next use of them.
  hand_offs.body_hands.put(std::make_shared<const HandsMap>());
  hand_offs.tracking_reset_requested.store(true);
  body.pnp->reset_smoothing();
  body.bone_gate.clear();
  try {
    running.detector->close();
  } catch (const std::exception& e) {
    log->warn("closing the previous body backend: {}", e.what());
  }
  log->info("Body backend now {} ({:.0f} ms, cadence {:.0f} ms)", want, (deps.clock->mono_s() - t0) * 1000.0,
            hand_offs.body_interval_s.load() * 1000.0);
}

}  // namespace velmora::pipeline
