// A route that reads its body as a stream, against the real server on loopback: the bytes come
// whole and in order in pieces no larger than the handler's buffer, with a length or chunked;
// the route's bound refuses a larger body (by its length before reading, or part-way when
// chunked) with 413; an answer before the end closes the connection; a client that leaves
// half-way ends the read with BodyReadFailed and the server goes on serving.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "server_fixture.h"

namespace velmora::server::testing {
namespace {

constexpr std::uint64_t LIMIT = 100'000;
constexpr std::size_t PIECE = 1000;

struct Seen {
  std::mutex mu;
  std::string failure;     // what ended a read early
  std::size_t largest = 0;  // the largest piece handed out
  std::atomic<int> holding{0};  // handlers of /hold that wait for the test
};

class StreamedServer {
 public:
  StreamedServer() {
    auto seen = seen_;
    app_.add_route(
        http::verb::post, "/sink",
        [seen](RequestContext& rc) -> Task<std::optional<Response>> {
          std::string got;
          char buf[PIECE];
          const std::size_t stop_after = rc.query("stop").has_value() ? 10 : SIZE_MAX;
          try {
            while (got.size() < stop_after) {
              const std::size_t n = co_await rc.body_stream->read_some(buf, sizeof buf);
              if (n == 0) break;
              std::lock_guard lock(seen->mu);
              seen->largest = std::max(seen->largest, n);
              got.append(buf, n);
            }
          } catch (const BodyReadFailed& e) {
            std::lock_guard lock(seen->mu);
            seen->failure = e.what();
            throw;
          }
          co_return text_response(rc.req, http::status::ok, got);
        },
        streamed_body(LIMIT));
    // Reads its body whole, then holds it (and its share of memory) until the test lets go.
    app_.add_route(
        http::verb::post, "/hold",
        [seen, this](RequestContext& rc) -> Task<std::optional<Response>> {
          ++seen->holding;
          co_await release_.wait();
          co_return text_response(rc.req, http::status::ok, std::to_string(rc.req.body().size()));
        },
        LARGE_BODY);
    app_.set_body_folder(bodies_.path());
    app_.add_route(http::verb::get, "/ping", [](RequestContext& rc) -> Task<std::optional<Response>> {
      co_return text_response(rc.req, http::status::ok, "pong");
    });
    port_ = free_port();
    asio::co_spawn(loop_, server_.run([this]() -> App& { return app_; }, "127.0.0.1", port_,
                                      [this](const std::string&) { listening_ = true; }),
                   [this](std::exception_ptr) { finished_ = true; });
    thread_ = std::thread([this] { loop_.run(); });
    eventually([this] { return listening_.load() || finished_.load(); });
  }
  ~StreamedServer() {
    asio::post(loop_, [this] { server_.stop(); });
    eventually([this] { return finished_.load(); }, std::chrono::seconds(10));
    loop_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  Seen& seen() { return *seen_; }
  const fs::path& bodies() const { return bodies_.path(); }
  void release() {
    asio::post(loop_, [this] { release_.set(); });
  }
  // The bytes of the memory budget of bodies that no body holds.
  std::uint64_t budget_free() {
    std::promise<std::uint64_t> free;
    asio::post(loop_, [&] { free.set_value(app_.body_budget(loop_.get_executor()).free()); });
    return free.get_future().get();
  }
  std::string head(const std::string& target, const std::string& fields) const {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + fields + "\r\n";
  }

 private:
  asio::io_context loop_;
  AsyncEvent release_{loop_.get_executor()};
  TempDir bodies_;
  App app_;
  HttpServer server_{loop_};
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> listening_{false}, finished_{false};
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

std::string chunked(const std::string& body, std::size_t chunk) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string part = body.substr(at, chunk);
    std::ostringstream hex;
    hex << std::hex << part.size();
    out += hex.str() + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(StreamedBody, ComesWholeInPiecesWithALengthOrChunked) {
  StreamedServer s;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, PIECE, PIECE + 1, std::size_t{LIMIT}}) {
    SCOPED_TRACE(size);
    const std::string body = pattern(size);
    RawAnswer a = raw_request(s.port(), s.head("/sink", "Content-Length: " + std::to_string(size) + "\r\n") + body);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, body);
    if (size == 0) continue;
    a = raw_request(s.port(), s.head("/sink", "Transfer-Encoding: chunked\r\n") + chunked(body, 777));
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, body);
  }
  EXPECT_LE(s.seen().largest, PIECE);
  // Kept alive: a second request on one connection after a streamed body that was read whole.
  const std::string two = s.head("/sink", "Content-Length: 3\r\n") + "abc" + s.head("/sink", "Content-Length: 0\r\n");
  const RawAnswer a = raw_request(s.port(), two);
  EXPECT_EQ(a.body, "abc");
  EXPECT_FALSE(a.closed);
}

TEST(StreamedBody, TheRoutesBoundRefusesLargerBodies) {
  StreamedServer s;
  // By its announced length, before anything is read.
  RawAnswer a = raw_request(s.port(), s.head("/sink", "Content-Length: " + std::to_string(LIMIT + 1) + "\r\n"));
  EXPECT_EQ(a.status, 413u);
  EXPECT_NE(a.body.find("at most 100000 bytes"), std::string::npos) << a.body;
  // Chunked: once the bytes read pass the bound.
  a = raw_request(s.port(), s.head("/sink", "Transfer-Encoding: chunked\r\n") + chunked(pattern(LIMIT + 1), 4096));
  EXPECT_EQ(a.status, 413u);
  EXPECT_TRUE(a.closed);
}

// A client that waits for the word to send its body gets 100 when the handler starts reading,
// or the refusal of a length beyond the bound at once.
TEST(StreamedBody, AClientThatAsksToContinueGetsTheWordOnTheFirstRead) {
  StreamedServer s;
  const std::string body = pattern(5000);
  const auto head = [&](std::uint64_t length) {
    return s.head("/sink", "Expect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n");
  };
  EXPECT_EQ(continue_exchange(s.port(), head(body.size()), body), (std::vector<unsigned>{100, 200}));
  EXPECT_EQ(continue_exchange(s.port(), head(LIMIT + 1), ""), std::vector<unsigned>{413});
}

TEST(StreamedBody, AnAnswerBeforeTheEndClosesTheConnection) {
  StreamedServer s;
  const RawAnswer a = raw_request(s.port(), s.head("/sink?stop", "Content-Length: 50000\r\n") + pattern(50000));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header(http::field::connection), "close");
  EXPECT_TRUE(a.closed);
}

TEST(StreamedBody, AClientLeavingHalfWayEndsTheRead) {
  StreamedServer s;
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
    const std::string half = s.head("/sink", "Content-Length: 10000\r\n") + pattern(5000);
    asio::write(sock, asio::buffer(half));
    sock.shutdown(tcp::socket::shutdown_both);
    sock.close();
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(s.seen().mu);
    return !s.seen().failure.empty();
  }));
  EXPECT_EQ(http_get(s.port(), "/ping").body, "pong");
}

// The descriptors of this process that are files in `folder`, and those that are sockets.
std::size_t open_files_in(const std::string& prefix) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    if (fs::read_symlink(e.path(), ec).string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// Bodies that have all come wait in their files for their share of memory while two 64 MiB
// bodies hold all of it (one in its handler, one waiting for the large documents' turn); their
// clients hang up, and each gives back its connection and its file at once, without waiting for
// the share. The two held bodies are answered after.
TEST(StreamedBody, AClientThatHangsUpWhileItsBodyWaitsForMemoryIsLetGo) {
  StreamedServer s;
  const std::string large = pattern(MAX_REQUEST_BODY_BYTES - 1);
  std::vector<std::future<RawAnswer>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      return raw_request(s.port(), s.head("/hold", "Content-Length: " + std::to_string(large.size()) + "\r\n") + large);
    }));
  }
  ASSERT_TRUE(eventually([&] { return s.budget_free() < 100'000; }, std::chrono::seconds(60)));
  const std::size_t sockets = open_files_in("socket:");
  {
    asio::io_context io;
    std::vector<tcp::socket> waiting;
    const std::string body = pattern(100'000);
    for (int i = 0; i < 20; ++i) {
      waiting.emplace_back(io);
      waiting.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
      asio::write(waiting.back(), asio::buffer(s.head("/hold", "Content-Length: 100000\r\n") + body));
    }
    ASSERT_TRUE(eventually([&] { return open_files_in(s.bodies().string() + "/") == 20; }))
        << open_files_in(s.bodies().string() + "/") << " bodies wait in their files";
  }
  EXPECT_TRUE(eventually([&] { return open_files_in(s.bodies().string() + "/") == 0; }));
  EXPECT_TRUE(eventually([&] { return open_files_in("socket:") <= sockets; }));
  EXPECT_EQ(s.seen().holding.load(), 1);
  s.release();
  for (auto& h : held) {
    const RawAnswer a = h.get();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, std::to_string(large.size()));
  }
}

}  // namespace
}  // namespace velmora::server::testing
