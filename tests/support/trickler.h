#pragma once
// A client that sends a request head and then its body slowly, `piece` bytes every `every`, on a
// thread of its own until it is stopped (or the server closes), for the tests and benchmarks of
// slow senders. Loopback only.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace velmora::testing {

class Trickler {
 public:
  Trickler(unsigned short port, const std::string& head, std::chrono::milliseconds every,
           const std::string& from = "127.0.0.1", std::size_t piece = 1)
      : socket_(io_) {
    namespace ip = boost::asio::ip;
    socket_.open(ip::tcp::v4());
    socket_.bind(ip::tcp::endpoint(ip::make_address(from), 0));
    socket_.connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
    boost::asio::write(socket_, boost::asio::buffer(head));
    thread_ = std::thread([this, every, piece] {
      const std::string bytes(piece, ' ');
      boost::system::error_code ec;
      std::unique_lock lock(mu_);
      while (!stop_) {
        boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
        if (ec) break;
        sent_ += piece;
        cv_.wait_for(lock, every, [this] { return stop_.load(); });
      }
    });
  }
  ~Trickler() { stop(); }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  void stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Stops and closes the connection at once (the server sees the client hang up).
  void hang_up() {
    stop();
    boost::system::error_code ec;
    socket_.close(ec);
  }
  // The answer the server sent (stops the trickle first): its status line and the rest, "" for none.
  std::string answer() {
    stop();
    timeval limit{30, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }
  // Whether an answer has started to come (or the server closed), without waiting.
  bool answered() {
    int pending = 0;
    ::ioctl(socket_.native_handle(), FIONREAD, &pending);
    char c;
    return pending > 0 || ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  // The body's bytes sent so far.
  std::size_t sent() const { return sent_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace velmora::testing
