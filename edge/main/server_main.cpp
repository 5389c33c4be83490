#include "main/server_main.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/error_report.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "server/pipeline_wiring.h"
#include "server/web_server.h"
#include "settings/config.h"
#include "settings/secure_json.h"

namespace velmora::server {
namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// One request to 127.0.0.1:`port` with an overall time limit; throws on any failure.
HttpAnswer loopback_request(unsigned short port, http::verb method, const std::string& target,
                            std::chrono::milliseconds limit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  HttpAnswer answer;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        stream.expires_after(limit);
        co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::connection, "close");
        if (method == http::verb::post) req.prepare_payload();
        co_await http::async_write(stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, asio::use_awaitable);
        answer.status = res.result_int();
        answer.body = res.body();
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return answer;
}

std::string field_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "?";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::string port_in_use_message(const std::string& who, unsigned short port) {
  return "Velmora cannot start: port " + std::to_string(port) + " is already in use by " + who +
         ".\n\nClose the other Velmora window (or end its process) and start this one again. Only one Velmora app "
         "can run at a time.";
}

std::optional<std::string> port_holder(unsigned short port) {
  // The listening sockets' inodes, from the kernel's socket tables of this network namespace:
  // "sl local_address rem_address st ... uid timeout inode", the address as hex "ADDR:PORT",
  // state 0A = LISTEN.
  std::set<std::string> inodes;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string row;
    std::getline(in, row);  // the heading
    while (std::getline(in, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0 && inode != "0") {
        inodes.insert("socket:[" + inode + "]");
      }
    }
  }
  if (inodes.empty()) return std::nullopt;
  // The process that holds one of them open; the lowest id first (the parent of forked workers
  // that share the socket). Another user's processes stay hidden unless this one is root.
  for (const pid_t pid : platform::process_ids()) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc / "fd", fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd.path(), link_ec);
      if (link_ec || !inodes.count(target.string())) continue;
      std::string comm;
      std::getline(std::ifstream(proc / "comm"), comm);
      return (comm.empty() ? std::string("process ") : comm + ", process ") + std::to_string(pid);
    }
  }
  return std::nullopt;
}

PortCheck check_port_free(unsigned short port, const std::string& install) {
  {
    asio::io_context io;
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return PortCheck::FREE;
    probe.close(ec);
  }
  std::string who = "another application";
  bool identified = false;
  try {
    const HttpAnswer version = loopback_request(port, http::verb::get, "/api/version", std::chrono::seconds(3));
    if (version.status >= 200 && version.status < 300) {
      const Json answer = Json::parse(version.body);
      if (answer.is_object()) {
        identified = true;
        who = "another Velmora (" + field_text(answer, "software_id") + " v" + field_text(answer, "version") + " in " +
              field_text(answer, "install") + ")";
        auto it = answer.find("install");
        if (it != answer.end() && it->is_string() && it->get<std::string>() == install) {
          const HttpAnswer shown = loopback_request(port, http::verb::post, "/api/kiosk/show", std::chrono::seconds(5));
          if (shown.status >= 200 && shown.status < 300) {
            log()->info("Already running from this install: asked it to show its window and left");
            return PortCheck::HANDED_OVER;
          }
        }
      }
    }
  } catch (const std::exception&) {
    // The inquiry ends here; who holds the port stays as far as it got.
  }
  if (!identified) {
    // Not a Velmora that said who it is: name the program where the system can tell.
    if (const auto holder = port_holder(port)) who += " (" + *holder + ")";
  }
  throw StartError(port_in_use_message(who, port));
}

std::string bind_host(const settings::EdgeConfig* cfg, unsigned short port) {
  bool on = false;
  try {
    if (!cfg) throw ConfigError("the configuration could not be loaded");
    const auto raw = cfg->raw();
    auto auth = raw->find("auth");
    if (auth != raw->end()) {
      if (!auth->is_object()) throw WrongTypeError("auth is not an object");
      auto enabled = auth->find("remote_enabled");
      on = enabled != auth->end() && settings::json_truthy(*enabled);
    }
  } catch (const std::exception&) {
    log()->warn("Could not read auth.remote_enabled; binding loopback");
    on = false;
  }
  const std::string host = on ? "0.0.0.0" : "127.0.0.1";
  log()->info("Listening on {}:{} (Remote Access {})", host, port, on ? "ON" : "off");
  return host;
}

std::string bind_host(const InstallPaths& paths, unsigned short port) {
  std::unique_ptr<settings::EdgeConfig> cfg;
  try {
    cfg = settings::load_config(paths);
  } catch (const std::exception&) {
    // bind_host(nullptr) says why it binds loopback.
  }
  return bind_host(cfg.get(), port);
}

void report_startup_failure(const fs::path& root, const std::string& report,
                            const std::function<void(const std::string&, const std::string&)>& message_box) noexcept {
  try {
    // One line on the console (and in edge_server.log once logging is set up).
    log()->error("Velmora Server failed to start: {}", report);
    flush_logs();
  } catch (...) {
  }
  try {
    const fs::path logs = root / "data" / "logs";
    fs::create_directories(logs);
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    std::ofstream out(logs / "startup_error.log", std::ios::app | std::ios::binary);
    out << "\n===== " << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << " =====\n" << report << "\n";
  } catch (...) {
  }
  try {
    const std::string tail = utf8_tail(report, 1500);  // characters, not bytes
    if (message_box) message_box("Velmora Server failed to start", tail);
  } catch (...) {
  }
}

int server_main(const ServerMainOptions& options) {
  // The video library reads this when it loads: hardware transforms off, whatever was set.
  ::setenv("OPENCV_VIDEOIO_MSMF_ENABLE_HW_TRANSFORMS", "0", 1);
  const std::string rule(60, '=');
  std::cout << rule << "\nEdge V5 \xE2\x80\x94 Velmora Server\n" << rule << std::endl;
  const ServerOptions& so = options.server;
  try {
    if (check_port_free(so.port, so.paths.project_root.string()) == PortCheck::HANDED_OVER) {
      flush_logs();
      std::cout.flush();
      std::exit(0);
    }
    // The settings key, read once before anything listens: every settings change and the
    // feedback state are written with it, so a key that cannot be had stops the start now
    // rather than failing the first save.
    (void)settings::config_key();
    // The configuration is loaded once: for the listen address here and for the assembly. When
    // it cannot be loaded, loopback is chosen and the assembly loads it again and fails with
    // the reason.
    std::unique_ptr<settings::EdgeConfig> loaded;
    try {
      loaded = settings::load_config(so.paths);
    } catch (const std::exception&) {
    }
    const std::string host = bind_host(loaded.get(), so.port);
    ServerOptions assembly = so;
    auto handed = std::make_shared<std::unique_ptr<settings::EdgeConfig>>(std::move(loaded));
    assembly.load_config = [handed, paths = so.paths]() {
      return *handed ? std::move(*handed) : settings::load_config(paths);
    };

    // Every connection takes a descriptor; the unit's hard limit is there to be used.
    raise_descriptor_limit();
    asio::io_context loop;
    WorkerPool pool(WORKER_THREADS);  // blocking work, each kind of it within its share
    HttpServer server(loop);
    std::unique_ptr<ServerContext> ctx;
    asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&server](const boost::system::error_code& ec, int) {
      if (!ec) server.stop();
    });
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(
        loop,
        server.run([&]() -> App& {
          ctx = create_app(loop, pool, server, assembly);
          return ctx->app;
        }, host, so.port, [](const std::string& notice) { log()->info("{}", notice); }),
        [&](std::exception_ptr e) {
          failure = e;
          finished = true;
          signals.cancel();
          if (ctx) {
            // A failed start leaves the watcher waiting; it must not keep the loop alive.
            ctx->watcher_cancelled = true;
            ctx->shutdown_event.pulse();
            ctx->hub->close_all();
            begin_shutdown(*ctx);
          }
        });
    // The loop ends by itself once every task has ended; a task that would not end in time
    // (a stream waiting for its next frame) is not waited for beyond a few seconds.
    // An exception that escapes one connection's operation is logged there and the loop goes on.
    while (!loop.stopped()) {
      run_loop_for(loop, std::chrono::milliseconds(200));
      if (finished) {
        run_loop_for(loop, std::chrono::seconds(3));
        break;
      }
    }
    if (ctx) ctx->door->close();
    pool.join();
    if (failure) {
      if (ctx) {
        ctx->pipeline->stop();
      }
      std::rethrow_exception(failure);
    }
    if (ctx && !loop.stopped()) {
      // Tasks still pending hold references into the context; the process ends right after.
      ctx.release();
    }
    return 0;
  } catch (...) {
    report_startup_failure(so.paths.project_root, error_report(std::current_exception()), options.message_box);
    return 1;
  }
}

}  // namespace velmora::server
