// The GPU body backend download: one run at a time on its own thread, which only updates the
// progress record the status route copies.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/bench_rtmw.h"
#include "core/logging.h"
#include "core/pyround.h"

namespace velmora::api {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

// How long the server's stop waits for a run under way to end after cancelling it.
constexpr std::chrono::seconds JOIN_LIMIT{5};

// The progress record and its lock, shared by the routes and the download thread (which may
// outlive the server's context: it holds this, never the context), and the run's thread, which
// the server's stop joins.
struct RtmwState {
  std::mutex mu;
  std::condition_variable ended;
  bool thread_running = false;  // the thread's body has not returned yet
  std::thread thread;           // the last run's thread; touched on the loop only
  Json record{{"running", false}, {"done", false}, {"error", nullptr}, {"step", ""}, {"index", 0}, {"total", 0}};

  // The last owner may be the run's own thread (a server that ended without its stop hooks):
  // that thread cannot join itself, and any other owner is the last only once the run let go.
  ~RtmwState() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  void update(const std::function<void(Json&)>& change) {
    std::lock_guard lock(mu);
    change(record);
  }
  Json copy() {
    std::lock_guard lock(mu);
    return record;
  }
  // Joins the last run's thread when it ends within `limit`; otherwise leaves it to finish on
  // its own (it holds only this record, the back-end and the loop's door) and says so.
  void join(std::chrono::milliseconds limit) {
    if (!thread.joinable()) return;
    bool ended_in_time = false;
    {
      std::unique_lock lock(mu);
      ended_in_time = ended.wait_for(lock, limit, [this] { return !thread_running; });
    }
    if (ended_in_time) {
      thread.join();
    } else {
      log()->warn("RTMW download did not stop within {} s; leaving it to end on its own", limit.count() / 1000);
      thread.detach();
    }
  }
};

class UnavailableRtmwBackend : public RtmwBackend {
  static constexpr const char* WHY = "The GPU runtime stack is not part of this build";

 public:
  bool activate() override { return false; }
  bool libraries_present() override { return false; }
  std::vector<Package> missing_packages() override { return {}; }
  std::int64_t total_bytes(const std::optional<std::vector<Package>>&) override { throw Error(WHY); }
  void install(const Progress&) override { throw Error(WHY); }
  void add_missing(const Progress&) override { throw Error(WHY); }
  void setup_cuda_dlls() override { throw Error(WHY); }
  void fetch_weights(const Json&) override { throw Error(WHY); }
  void forget_probe() override {}
  std::string prepare_engines(const Json&) override { return "no-tensorrt"; }
  void cancel() override {}
};

std::int64_t megabytes(std::int64_t bytes) { return py_round_int(static_cast<double>(bytes) / 1'000'000.0); }

// The libraries step: network and file failures get the text that tells the operator what to do.
void fetch_libraries(RtmwBackend& backend, RtmwState& state, const RtmwBackend::Progress& note) {
  try {
    if (!backend.libraries_present()) {
      const std::int64_t mb = megabytes(backend.total_bytes(std::nullopt));
      state.update([mb](Json& r) { r["total_mb"] = mb; });
      backend.install(note);
      backend.activate();
    } else if (auto missing = backend.missing_packages(); !missing.empty()) {
      const std::int64_t mb = megabytes(backend.total_bytes(missing));
      state.update([mb](Json& r) { r["total_mb"] = mb; });
      backend.add_missing(note);
    }
  } catch (const OsError& e) {
    throw Error(std::string("could not reach the package servers to download the RTMW libraries (") + e.what() +
                "). Check the machine's internet connection, then press Download RTMW again.");
  } catch (const FileNotFoundError& e) {
    throw Error(std::string("could not reach the package servers to download the RTMW libraries (") + e.what() +
                "). Check the machine's internet connection, then press Download RTMW again.");
  }
}

// Starts one run on its own thread. Throws when it cannot begin (the rtmw section missing, no
// thread to be had); the run itself reports every failure in the record.
void start_run(ServerContext& ctx, const std::shared_ptr<RtmwState>& state, const std::shared_ptr<RtmwBackend>& backend) {
  const auto section = ctx.cfg->section("rtmw");
  std::shared_ptr<LoopDoor> door = ctx.door;
  ServerContext* context = &ctx;
  // The previous run has ended (running was false): its thread is joined at once.
  if (state->thread.joinable()) state->join(JOIN_LIMIT);
  {
    std::lock_guard lock(state->mu);
    state->thread_running = true;
  }
  state->thread = std::thread([state, backend, section, door, context] {
    pthread_setname_np(pthread_self(), "RtmwDownload");
    try {
      backend->use_settings(*section);
      backend->activate();
      const RtmwBackend::Progress note = [&state](const std::string& step, int i, int n) {
        state->update([&](Json& r) {
          r["step"] = step;
          r["index"] = i;
          r["total"] = n;
        });
      };
      fetch_libraries(*backend, *state, note);
      state->update([](Json& r) {
        r["step"] = "model weights";
        r["index"] = 0;
        r["total"] = 0;
      });
      backend->setup_cuda_dlls();
      backend->fetch_weights(*section);
      backend->forget_probe();
      state->update([](Json& r) {
        r["step"] = "optimizing";
        r["phase"] = "optimizing";
        r["index"] = 0;
        r["total"] = 0;
      });
      const std::string optimized = backend->prepare_engines(*section);
      state->update([&](Json& r) { r["optimized"] = optimized; });
      if (optimized == "built") {
        // The current pipeline is the loop's to read; the door drops this after shutdown.
        door->post([context] {
          if (context->pipeline && context->pipeline->backend() == "rtmw") context->pipeline->reload_backend();
        });
      }
      state->update([](Json& r) {
        r["done"] = true;
        r["step"] = "done";
      });
      log()->info("RTMW models downloaded");
    } catch (const std::exception& e) {
      state->update([&](Json& r) { r["error"] = e.what(); });
      log()->error("RTMW download failed: {}", e.what());
      // Whatever landed before the failure (the libraries, say) shows in the next answer of
      // whether the GPU backend can run here, without a restart.
      try {
        backend->forget_probe();
      } catch (const std::exception& f) {
        log()->warn("RTMW download: the capability answers could not be refreshed: {}", f.what());
      }
    }
    std::lock_guard lock(state->mu);
    state->record["running"] = false;
    state->thread_running = false;
    state->ended.notify_all();
  });  // holds only the shared record, the back-end and the loop's door
}

}  // namespace

std::shared_ptr<RtmwBackend> unavailable_rtmw_backend() { return std::make_shared<UnavailableRtmwBackend>(); }

void setup_rtmw_routes(ServerContext& ctx, std::shared_ptr<RtmwBackend> backend) {
  auto state = std::make_shared<RtmwState>();
  ctx.app.add_route(
      http::verb::post, "/api/models/rtmw/download",
      [&ctx, state, backend](server::RequestContext& rc) -> Task<std::optional<server::Response>> {
        bool already = false;
        state->update([&already](Json& r) {
          if (r["running"] == true) {
            already = true;
            return;
          }
          r["running"] = true;
          r["error"] = nullptr;
          r["done"] = false;
          r["step"] = "starting";
          r["phase"] = "download";
          r["optimized"] = nullptr;
          r["index"] = 0;
          r["total"] = 0;
        });
        if (already) co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}, {"already", true}});
        // A run that cannot begin (no rtmw section, no thread to run on) ends here: the record
        // says so and is not left running with nothing to finish it.
        std::string not_started;
        try {
          start_run(ctx, state, backend);
        } catch (const std::exception& e) {
          not_started = e.what();
        }
        if (!not_started.empty()) {
          {
            std::lock_guard lock(state->mu);
            state->thread_running = false;
          }
          state->update([&](Json& r) {
            r["running"] = false;
            r["error"] = not_started;
          });
          log()->error("RTMW download failed: {}", not_started);
          co_return server::error_response(rc.req, http::status::internal_server_error,
                                           "The download could not be started: " + not_started);
        }
        co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}, {"started", true}});
      },
      server::NO_BODY);
  // The server's stop cancels a run under way (the back-end ends its download) and joins it.
  ctx.app.add_shutdown_hook([state, backend](server::App&) -> Task<void> {
    if (state->thread.joinable()) {
      bool running = false;
      {
        std::lock_guard lock(state->mu);
        running = state->thread_running;
      }
      if (running) backend->cancel();
      state->join(JOIN_LIMIT);
    }
    co_return;
  });
  ctx.app.add_route(http::verb::get, "/api/models/rtmw/status",
                    [state](server::RequestContext& rc) -> Task<std::optional<server::Response>> {
                      co_return server::json_response(rc.req, http::status::ok, state->copy());
                    });
}

}  // namespace velmora::api
