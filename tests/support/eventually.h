#pragma once
// Waiting for an event in a test without depending on the machine's speed, and a free port.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::testing {

// Waits until `pred` holds, checking every few milliseconds, for at most `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A loopback port nobody listens on right now, for a server that binds it a moment later. It is
// taken below the kernel's ephemeral range: a port from that range can meanwhile become the local
// end of any test's outgoing connection, and the server's bind then fails.
inline unsigned short free_port() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = 10000, last = std::max(first + 1000, low) - 1;
  thread_local std::mt19937 pick(std::random_device{}());
  boost::asio::io_context io;
  for (int tries = 0; tries < 1000; ++tries) {
    const auto port = static_cast<unsigned short>(std::uniform_int_distribution<int>(first, last)(pick));
    boost::asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace velmora::testing
