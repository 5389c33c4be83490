// The bench test routes: load sampling for one test run, and the run's result file with the
// server's side of it (load, settings in force, camera profile, gesture templates and the
// gesture detector's trace) in the install's data/tests folder.
#include <ctime>
#include <memory>

#include "api/bench_rtmw.h"
#include "api/operator_routes.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/printed.h"
#include "interaction/gesture_detector.h"

namespace velmora::api {
namespace fs = std::filesystem;
namespace {

// The logger is fetched on the first call and kept in a function-local static, whose
// initialisation C++ guarantees to run once even when several threads arrive together.
const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

// Eight date digits, an underscore and six time digits, so 14:05:09 ends the stamp in "_140509";
// with the terminating null that is 16 bytes of the 32. localtime_r fills the caller's own struct,
// not a static one shared between threads.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Maps each template file's stem to its parsed content. A folder that does not exist gives an
// empty object, not an error.
Json read_templates(const fs::path& dir) {
  Json out = Json::object();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  std::vector<fs::path> files;
  // With the error_code overloads a listing failure does not throw: it ends the loop, and the
  // files found up to then are still read.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json" && it->path().filename() != "gesture_actions.json") files.push_back(it->path());
  }
  // Directory iteration has no specified order; sorting makes the order of reads and warnings
  // repeatable.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    const std::string stem = f.stem().string();
    // Caught per file, so one broken template leaves its error text under its own stem and the
    // others are still recorded.
    try {
      out[stem] = parse_json(read_file_bytes(f), f.string());
    } catch (const std::exception& e) {
      log()->warn("Gesture template {} unreadable: {}", f.filename().string(), e.what());
      out[stem] = Json{{"error", e.what()}};
    }
  }
  return out;
}

}  // namespace

// A number goes through its JSON text: 12 gives "12" and -3 gives "-3", while 1.5 is refused for
// its point.
std::optional<std::string> test_file_stem(const Json& test_id) {
  std::string text;
  if (test_id.is_string()) {
    text = test_id.get<std::string>();
  } else if (test_id.is_number()) {
    text = test_id.dump();
  } else {
    return std::nullopt;  // true, null, lists and objects name no test
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    // Explicit ranges do not depend on the locale, unlike isalnum, and refuse every byte of a
    // multi-byte UTF-8 character. Without '.' and '/', an id cannot step out of the results
    // folder.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return std::nullopt;
  }
  return text;
}

void setup_bench_routes(ServerContext& ctx, SystemRoots roots, double interval_s, double max_duration_s) {
  // Both handlers capture this one shared sampler: it outlives this function, and the save route
  // collects what the start route began.
  auto sampler = std::make_shared<SystemMetricsSampler>(interval_s, max_duration_s, std::move(roots));
  ctx.app.add_route(
      http::verb::post, "/api/test/metrics/start",
      [sampler](server::RequestContext& rc) -> Task<std::optional<server::Response>> {
        try {
          sampler->start();
        } catch (const std::exception& e) {
          log()->error("System metrics start failed: {}", e.what());
          co_return server::error_response(rc.req, http::status::internal_server_error, e.what());
        }
        co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}});
      },
      server::NO_BODY);

  ctx.app.add_route(
      http::verb::post, "/api/test/save",
      [&ctx, sampler](server::RequestContext& rc) -> Task<std::optional<server::Response>> {
        std::optional<server::Response> answer;
        // A result can be large (the page's own measurements): read with the large documents'
        // turn, held until the file is written. A body too large or cut off ends the request in
        // the server (413, or no answer); one that is no JSON is this route's failure below.
        std::optional<Json> doc;
        // Keeps the parse error's text past the catch block; it is thrown again inside the next
        // try, so that it ends in the same logged 500 as the other failures there.
        std::string unreadable;
        try {
          doc.emplace(co_await server::read_json_body(rc, "the request body"));
        } catch (const ValueError& e) {
          unreadable = e.what();
        }
        try {
          if (!doc) throw ValueError(unreadable);
          Json body = std::move(*doc);
          if (!body.is_object()) throw ValueError("the test result must be a JSON object");
          // The sampling of the run ends here, also for a body that is refused below.
          Json report = sampler->collect();
          if (report["sample_count"] == 0) {
            report["error"] = "no samples \xE2\x80\x94 /api/test/metrics/start was not called for this run";
          }
          body["system_metrics"] = std::move(report);
          Json snapshot = Json::object();
          for (const char* name : {"click", "cursor", "gesture", "pose_gate", "roi", "body_detection", "camera"}) {
            snapshot[name] = *ctx.cfg->section(name);
          }
          // The camera profile and both gesture logs are taken through this one handle, so they
          // describe the same pipeline.
          const auto pipeline = ctx.pipeline;
          const auto profile = pipeline->get_setup_camera_profile();
          snapshot["camera_profile"] = profile ? profile->to_json() : Json(nullptr);
          const std::string templates_dir = json_string(*ctx.cfg->section("gesture"), "templates_dir", "section 'gesture'");
          // If templates_dir is an absolute path, operator/ drops project_root and uses it alone.
          snapshot["templates"] = read_templates(ctx.paths.project_root / templates_dir);
          body["config_snapshot"] = std::move(snapshot);
          interaction::GestureDetector* gestures = pipeline->gesture_detector();
          // Without a detector both logs become empty arrays, so the keys are present in the file
          // either way.
          body["stroke_log"] = gestures ? Json(gestures->get_and_clear_stroke_log()) : Json::array();
          body["wave_frame_log"] = gestures ? Json(gestures->get_and_clear_wave_frame_log()) : Json::array();
          // Tested before body["testId"] is read, because operator[] on a non-const object would
          // insert a null for a missing key. A missing id and an unusable one thus get different
          // messages.
          if (!body.contains("testId")) {
            answer = server::error_response(rc.req, http::status::bad_request, "request body must include 'testId'");
          } else if (const auto stem = test_file_stem(body["testId"]); !stem) {
            answer = server::error_response(rc.req, http::status::bad_request,
                                            "testId " + printed(body["testId"]) +
                                                " cannot name a result file: use letters, digits, '_' or '-'");
          } else {
            // A testId of "run-7" saved at 14:05:09 gives a name that starts with "run-7_" and
            // ends with "_140509.json".
            const std::string name = *stem + "_" + local_stamp() + ".json";
            const fs::path folder = ctx.paths.project_root / "data" / "tests";
            // An existing folder is no error here; a failure to create it throws and is answered
            // with 500 below.
            fs::create_directories(folder);
            const fs::path file = folder / name;
            write_file_atomic(file, body.dump(2, ' ', true));
            log()->info("Test saved: {} ({} stroke log entries, {} wave frames)", file.string(),
                        body["stroke_log"].size(), body["wave_frame_log"].size());
            answer = server::json_response(rc.req, http::status::ok,
                                           Json{{"ok", true}, {"filename", name}, {"path", file.string()}});
          }
        } catch (const std::exception& e) {
          log()->error("Test save failed: {}", e.what());
          answer = server::error_response(rc.req, http::status::internal_server_error, e.what());
        }
        // Every path through the try and its catch has set the answer by now.
        co_return std::move(answer);
      },
      server::JSON_BODY);
}

}  // namespace velmora::api
