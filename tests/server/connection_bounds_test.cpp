// What connections may hold of the server and the kernel, against the real server on loopback:
// refused peers that keep sending are let go within the linger, clients ended by the send bound
// are reset (their unsent data goes at once), and at a low limit of descriptors (a server process
// of its own) idle live pages and one other machine's connections leave the device's own
// dashboard, status, saves and live channel their room.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "server/connection_bounds.h"
#include "server_fixture.h"

namespace velmora::server::testing {
namespace {

using Clock = std::chrono::steady_clock;
using seconds = std::chrono::duration<double>;

// The TCP state of a client's connection, seen from the client without reading.
int tcp_state(tcp::socket& s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

std::size_t open_connections(RunningServer& server) {
  return server.on_loop([&] { return server.http_server().connections().size(); });
}

// Peers of other machines that are not let in (remote access on, no session) announce a 64 MiB
// settings write and send as fast as loopback takes it: each is answered 401 and lingered on, and
// every one is let go (its writes fail) within the linger's bound, however many send at once;
// meanwhile the device's own status request is answered, and afterwards the server holds none of
// their connections.
TEST(RefusedPeers, PeersThatSendAtFullSpeedAreLetGoWithinTheLinger) {
  InstallTree install;
  RunningServer server(install);
  ASSERT_TRUE(server.ready());
  const unsigned short port = server.port();
  ASSERT_EQ(http_request(port, http::verb::post, "/api/auth/remote_toggle", R"({"enabled": true})").status, 200u);
  const std::string head = "POST /api/audio/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(MAX_REQUEST_BODY_BYTES) + "\r\n\r\n";
  constexpr int PEERS = 40;
  // Far above the linger (2 s), far below what the peers were held for before (for as long as
  // they kept sending).
  constexpr auto BOUND = std::chrono::seconds(15);
  constexpr auto GIVE_UP = std::chrono::seconds(40);
  std::vector<double> held(PEERS, -1);  // seconds from connecting to being let go; -1: never
  std::atomic<int> connected{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < PEERS; ++i) {
    peers.emplace_back([&, i] {
      asio::io_context io;
      tcp::socket s(io);
      s.open(tcp::v4());
      s.bind(tcp::endpoint(asio::ip::make_address("127.0.0." + std::to_string(2 + i % 8)), 0));
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      const auto start = Clock::now();
      ++connected;
      const std::string piece(256 * 1024, '{');
      beast::error_code ec;
      asio::write(s, asio::buffer(head), ec);
      while (!ec && Clock::now() - start < GIVE_UP) asio::write(s, asio::buffer(piece), ec);
      if (ec) held[i] = seconds(Clock::now() - start).count();
    });
  }
  ASSERT_TRUE(eventually([&] { return connected == PEERS; }));
  EXPECT_EQ(http_get(port, "/api/status").status, 200u);
  for (auto& p : peers) p.join();
  double longest = 0;
  for (int i = 0; i < PEERS; ++i) {
    EXPECT_GE(held[i], 0) << "peer " << i << " was still held after " << seconds(GIVE_UP).count() << " s";
    longest = std::max(longest, held[i]);
  }
  EXPECT_LT(longest, seconds(BOUND).count()) << "the longest-held peer";
  EXPECT_TRUE(eventually([&] { return open_connections(server) == 0; }))
      << open_connections(server) << " connections still open";
  EXPECT_EQ(http_get(port, "/api/status").status, 200u);
}

// Clients that ask for a large file and never read it are let go by the send bound with a reset:
// their connections are closed at both ends (a reset, not an end of sending that would wait
// behind the data they never took and leave the kernel holding it), and the server holds none.
TEST(SendBound, ClientsThatStopTakingAFileAreReset) {
  InstallTree install;
  install.dir.write("ui/big.bin", std::string(16 << 20, 'b'));
  RunningServer server(install);
  ASSERT_TRUE(server.ready());
  const unsigned short port = server.port();
  const std::string get = "GET /ui/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (int i = 0; i < 10; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->set_option(asio::socket_base::receive_buffer_size(4096));
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(*s, asio::buffer(get));
    clients.push_back(std::move(s));
  }
  // The send bound strikes SEND_TIMEOUT after the client's window closed; a connection that
  // ended in order would stay open at the client's end until the kernel gave the unsent data up.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(SEND_TIMEOUT) + std::chrono::seconds(20);
  const auto all_reset = [&] {
    for (auto& s : clients) {
      if (tcp_state(*s) != TCP_CLOSE) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(all_reset, limit));
  for (auto& s : clients) EXPECT_EQ(tcp_state(*s), TCP_CLOSE) << "not reset (TCP_CLOSE is " << TCP_CLOSE << ")";
  EXPECT_TRUE(eventually([&] { return open_connections(server) == 0; }));
  EXPECT_EQ(http_get(port, "/api/status").status, 200u);
}

// What a client reads before the server closes, `end` comes or 20 s pass (the socket's own
// time-out on a plain receive: a server that never answers fails the test instead of holding it).
std::string read_until(tcp::socket& s, const std::string& end) {
  timeval wait{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string in;
  char buf[512];
  while (in.find(end) == std::string::npos) {
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

// A live page of its own: the WebSocket handshake's answer read, nothing after it.
struct IdlePage {
  tcp::socket s;
  unsigned status = 0;
  IdlePage(asio::io_context& io, unsigned short port) : s(io) {
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    asio::write(s, asio::buffer("GET /ws HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    const std::string in = read_until(s, "\r\n\r\n");
    if (in.rfind("HTTP/1.1 ", 0) == 0) status = static_cast<unsigned>(std::stoul(in.substr(9, 3)));
  }
};

// At a low limit of descriptors, more idle live pages of this device than the limit could hold,
// one other machine's idle connections past its share, and as many idle connections of this
// device as all connections may be: the pages stay within their bound (each past it takes the
// newest one's place), the other machine's connections past its share are answered 503 at once,
// the device's idle connections give their place to newer ones, and the dashboard's page, a
// status request, a Design Studio save and a new live page are all served.
TEST(Bounds, IdlePagesAndOneMachinesConnectionsLeaveTheDashboardItsRoom) {
  InstallTree install;
  install.dir.write("ui/pages/dashboard.html", "<!DOCTYPE html>\n<html><body>dashboard</body></html>\n");
  fs::create_directories(install.paths.user_studio / "scenes");
  const unsigned short port = free_port();
  // Its log goes to a file: a thousand pages' lines would fill a pipe and stall the server.
  const fs::path err_path = install.root / "server.err";
  velmora::platform::ChildOptions options;
  options.stderr_path = err_path;
  velmora::platform::ChildProcess child({SERVER_PROCESS, install.root.string(), std::to_string(port)}, options);
  const auto err = [&] {
    std::ifstream in(err_path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto logged = [&](const std::string& needle) {
    return eventually([&] { return err().find(needle) != std::string::npos; });
  };
  ASSERT_TRUE(logged("Running on http://127.0.0.1:" + std::to_string(port))) << err();
  ASSERT_EQ(http_get(port, "/api/status").status, 200u);

  rlimit old{};
  ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const rlim_t limit = static_cast<rlim_t>(open_descriptors(child.pid()) + 600);
  const rlimit lowered{limit, old.rlim_max};
  ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  const ConnectionBounds bounds = connection_bounds(limit);

  asio::io_context io;
  std::vector<std::unique_ptr<IdlePage>> pages;
  for (rlim_t i = 0; i < limit; ++i) {
    pages.push_back(std::make_unique<IdlePage>(io, port));
    ASSERT_EQ(pages.back()->status, 101u) << "page " << i;
  }
  // The pages past the bound took the newest one's place: as many are open as the bound holds.
  std::size_t open_pages = 0;
  ASSERT_TRUE(eventually([&] {
    open_pages = 0;
    for (auto& p : pages) {
      const int state = tcp_state(p->s);
      open_pages += state == TCP_ESTABLISHED;
    }
    return open_pages <= bounds.pages;
  })) << open_pages << " pages open, bound " << bounds.pages;
  EXPECT_GE(open_pages, bounds.pages - 2);

  // Another machine's idle connections: those past its share are refused at once.
  std::vector<std::unique_ptr<tcp::socket>> remote;
  const std::size_t past = 8;
  for (std::size_t i = 0; i < bounds.connections_per_address + past; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    remote.push_back(std::move(s));
  }
  for (std::size_t i = remote.size() - past; i < remote.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_until(*remote[i], "\r\n").substr(0, 12), "HTTP/1.1 503");
  }
  // Those within it are kept.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < bounds.connections_per_address; ++i) kept += tcp_state(*remote[i]) == TCP_ESTABLISHED;
  EXPECT_GE(kept, bounds.connections_per_address - 2);

  // The device's own idle connections, as many as all connections may be: each past the bound
  // takes the place of the one that has waited longest for a request.
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (std::size_t i = 0; i < bounds.connections; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(io));
    idle.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  std::size_t still = 0;
  ASSERT_TRUE(eventually([&] {
    still = 0;
    for (auto& s : idle) still += tcp_state(*s) == TCP_ESTABLISHED;
    return still + open_pages + kept <= bounds.connections;
  })) << still << " idle, " << open_pages << " pages and " << kept << " of the other machine's open; bound "
      << bounds.connections;

  // The device's own clients are served.
  const HttpAnswer dashboard = http_get(port, "/ui/pages/dashboard.html");
  EXPECT_EQ(dashboard.status, 200u);
  EXPECT_THAT(dashboard.body, ::testing::HasSubstr("dashboard"));
  EXPECT_EQ(http_get(port, "/api/status").status, 200u);
  const std::string save = R"({"kind": "scenes", "name": "Kept", "data": {"points": [1, 2, 3]}})";
  const HttpAnswer saved = http_request(port, http::verb::post, "/api/studio/save", save);
  EXPECT_EQ(saved.status, 200u) << saved.body;
  {
    GreetedWsClient page(port);  // its greeting is its first message
    EXPECT_EQ(page.ws.is_open(), true);
  }
  EXPECT_TRUE(logged("Live pages of this device are past their bound"));
  EXPECT_TRUE(logged("Connections are refused at once"));
  const std::string text = err();
  for (const std::string line : {"Live pages of this device are past their bound", "Connections are refused at once"}) {
    std::size_t lines = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << "one line per burst: " << line;
  }
  pages.clear();
  remote.clear();
  idle.clear();
  child.signal(SIGTERM);
  EXPECT_EQ(child.finish(), 0) << err().substr(0, 2000);
}

}  // namespace
}  // namespace velmora::server::testing
