#pragma once
// A scripted HTTP/1.1 server on a loopback port (port 0: the system picks a free one) for the
// tests of HTTP clients. Each request is answered by a handler that returns what to send,
// including misbehaviour a real server shows now and then: a body cut off before its
// Content-Length, a stall before the body, a body that trickles in, no answer at all. Every connection is closed after
// one answer. Requests are recorded for the tests to inspect.
#include <boost/asio.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

struct FakeRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length to announce (the body's size when not given).
  std::optional<std::size_t> content_length;
  // Announce no length at all: the body ends when the connection closes.
  bool unannounced = false;
  // Send only this many bytes of the body, then close the connection.
  std::optional<std::size_t> cut_after;
  // Send the headers (and the first `cut_after` bytes), then hold the connection open without
  // sending anything until the server stops.
  bool stall = false;
  // Hold the connection open without answering at all until the server stops.
  bool hang = false;
  // Send the body a trickle at a time: `drip_bytes` bytes, then a pause of `drip_every`, until
  // it is sent, the client goes or the server stops.
  std::optional<std::chrono::milliseconds> drip_every;
  std::size_t drip_bytes = 1;
};

// A plain answer: status, body and extra headers.
inline FakeResponse answer(int status, std::string body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    using boost::asio::ip::tcp;
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FakeHttpServer() { stop(); }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    boost::system::error_code ec;
    // Wake the accept call with a connection to ourselves; the loop then sees the stop.
    {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (accept_thread_.joinable()) accept_thread_.join();
    }
    acceptor_.close(ec);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      if (ec) continue;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }

  void wait_for_stop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stopped_; });
  }
  // Waits `d` or until the server stops; true when it stopped.
  bool stopped_within(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, d, [this] { return stopped_; });
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    std::string buf;
    auto dyn = boost::asio::dynamic_buffer(buf);
    const std::size_t head_len = boost::asio::read_until(socket, dyn, "\r\n\r\n", ec);
    if (ec) return;
    FakeRequest req;
    const std::string head = buf.substr(0, head_len);
    std::size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (pos + 2 < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string h = head.substr(pos + 2, next - pos - 2);
      pos = next;
      const auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[lower(h.substr(0, colon))] = value;
    }
    buf.erase(0, head_len);
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      const std::size_t want = std::stoul(it->second);
      if (buf.size() < want) boost::asio::read(socket, dyn, boost::asio::transfer_exactly(want - buf.size()), ec);
      req.body = buf.substr(0, want);
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    const FakeResponse r = handler_(req);
    if (r.hang) {
      wait_for_stop();
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    if (!r.unannounced) out += "Content-Length: " + std::to_string(r.content_length.value_or(r.body.size())) + "\r\n";
    out += "Connection: close\r\n\r\n";
    const std::string body = req.method == "HEAD" ? std::string() : r.body.substr(0, r.cut_after.value_or(r.body.size()));
    if (!r.drip_every) out += body;
    boost::asio::write(socket, boost::asio::buffer(out), ec);
    for (std::size_t at = 0; r.drip_every && !ec && at < body.size(); at += r.drip_bytes) {
      boost::asio::write(socket, boost::asio::buffer(body.data() + at, std::min(r.drip_bytes, body.size() - at)), ec);
      if (stopped_within(*r.drip_every)) break;
    }
    if (r.stall) wait_for_stop();
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<std::thread> connections_;
  std::vector<FakeRequest> requests_;
};

}  // namespace velmora::testing
