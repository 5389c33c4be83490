/*
 * Splits the descriptor limit into fixed shares, decides from the current counts whether one more
 * connection or page fits, and sets how a socket ends. The caller does the counting; nothing is
 * remembered here between calls.
 */
#include "server/connection_bounds.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace velmora::server {

ConnectionBounds connection_bounds(std::uint64_t descriptor_limit) {
  // At a limit of 1024 the program keeps 192 and 832 go to connections: 416 remote, 104 per
  // address, 416 pages, 208 remote pages, 52 per address. At 256, half the limit, 128, goes to
  // connections.
  const std::uint64_t own = std::max(OWN_DESCRIPTORS_LEAST, descriptor_limit / 8);
  // A limit below the program's own share still leaves half of it to connections.
  const std::uint64_t connections = descriptor_limit > 2 * own ? descriptor_limit - own : descriptor_limit / 2;
  ConnectionBounds b;
  b.connections = static_cast<std::size_t>(connections);
  b.remote_connections = b.connections / 2;
  b.connections_per_address = std::max<std::size_t>(1, b.connections / 8);
  b.pages = b.connections / 2;
  b.remote_pages = b.connections / 4;
  b.pages_per_address = std::max<std::size_t>(1, b.connections / 16);
  return b;
}

ConnectionBounds current_connection_bounds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return connection_bounds(1u << 20);  // no limit to read: the kernel's own ceiling of descriptors
  }
  return connection_bounds(limit.rlim_cur);
}

std::optional<std::string> bound_refusal(const OpenCount& open, bool loopback, std::size_t total_bound,
                                         std::size_t remote_bound, std::size_t per_address_bound) {
  // `open` does not include the newcomer, so reaching the bound already refuses: with a bound of
  // 832, the 832nd is accepted and the next is not.
  if (open.total >= total_bound) return "all " + std::to_string(total_bound) + " are taken";
  if (loopback) return std::nullopt;
  if (open.remote >= remote_bound) {
    return "those from other machines take their share of " + std::to_string(remote_bound);
  }
  if (open.from_peer >= per_address_bound) {
    return "this address holds its share of " + std::to_string(per_address_bound);
  }
  return std::nullopt;
}

void reset_on_close(boost::asio::ip::tcp::socket& socket, bool reset) {
  // Linger switched on with zero seconds makes close drop unsent data and send a reset.
  const ::linger option{reset ? 1 : 0, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

void reset_connection(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  // Must come before close, which is when the option takes effect.
  reset_on_close(socket);
  boost::system::error_code ec;
  socket.close(ec);
}

}  // namespace velmora::server
