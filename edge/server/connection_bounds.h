#pragma once
// How many connections the server keeps open, derived from the process's limit of open
// descriptors so that they always fit under it, and the means of ending a connection that a bound
// lets go.
//
// Of the limit, a share is left to the program itself (its files, pipes, models, bodies' files)
// and the rest is for connections. Connections from other machines take at most half of that, and
// one other machine at most an eighth: the device's own clients (loopback) always find the other
// half. Live-channel pages take at most half of the connections, so that a flood of pages leaves
// the HTTP routes (the dashboard, the status, a save) their room; pages from other machines at
// most a quarter, one other machine at most a sixteenth. A new connection past its bound is
// refused at once: answered a short 503 and reset (a remote one beyond its share, or any
// connection once all are taken, unless a loopback connection that waits for a request with none
// begun can give its place to the device's new one). A new loopback page past the pages' bound ends the newest
// loopback page before it (the device's own windows, open longest, keep theirs), so that the
// operator's page always gets its live channel.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::server {

struct ConnectionBounds {
  std::size_t connections = 0;               // every open connection, pages included
  std::size_t remote_connections = 0;        // those from other machines together
  std::size_t connections_per_address = 0;   // those from one other machine
  std::size_t pages = 0;                     // live-channel pages
  std::size_t remote_pages = 0;              // pages from other machines together
  std::size_t pages_per_address = 0;         // pages from one other machine
};

// Descriptors left to the program itself: an eighth of the limit, 192 at least (its models,
// pipes, logs and windows, and the bodies' files with their own reserve).
inline constexpr std::uint64_t OWN_DESCRIPTORS_LEAST = 192;

// The bounds at a limit of `descriptor_limit` open descriptors.
ConnectionBounds connection_bounds(std::uint64_t descriptor_limit);
// The bounds at the process's limit of open descriptors now (it may change while the server
// runs).
ConnectionBounds current_connection_bounds();

// What is open now from one peer and in all, of one kind.
struct OpenCount {
  std::size_t total = 0;
  std::size_t remote = 0;     // from other machines
  std::size_t from_peer = 0;  // from the peer asked about
};

// Why a new connection of `peer` cannot be kept beside `open` (connections or pages, with the
// matching bounds), or none. `loopback`: the peer is this device.
std::optional<std::string> bound_refusal(const OpenCount& open, bool loopback, std::size_t total_bound,
                                         std::size_t remote_bound, std::size_t per_address_bound);

// Lets `socket`, once closed, reset its connection and give its buffers back at once (what it
// has not sent is dropped), or (`reset` false) close it in order again, sending what it holds.
void reset_on_close(boost::asio::ip::tcp::socket& socket, bool reset = true);
// Resets the connection and closes the socket now.
void reset_connection(boost::asio::ip::tcp::socket& socket);

}  // namespace velmora::server
