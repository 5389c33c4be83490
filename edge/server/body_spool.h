#pragma once
// Where a request body read whole waits while it arrives: its first BODY_MEMORY_BYTES in memory,
// everything past them in a file of its own in the body folder. The file has no name (the file
// system's unnamed temporary file, or, where it has none, a name removed as soon as it is made),
// so it goes with its descriptor when the request ends, also when the process is killed. A client
// that sends slowly (or announces much and sends little) holds a descriptor and what it has sent
// of the disk, never the server's memory. Its file takes only room on the disk that the
// application's ledger granted first (`BodyDiskReservation`), and no descriptor among the last
// BODY_FILE_DESCRIPTOR_RESERVE.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "server/web_app.h"

namespace velmora::server {

// What a body read whole may take of memory while it arrives; a larger one goes to its file.
inline constexpr std::size_t BODY_MEMORY_BYTES = 64 * 1024;

// The most a body's file reserves on the ledger ahead of what it writes.
inline constexpr std::uint64_t BODY_DISK_RESERVE_STEP = 1 << 20;

// The length a request's Content-Length announces; none without one (a chunked body, or none).
std::optional<std::uint64_t> announced_length(const Request& req);

// The room one body's file holds on the application's disk ledger: only what it is about to write,
// reserved a step ahead (as much again as it has written, at most BODY_DISK_RESERVE_STEP, never
// past its announced length) and given back as it is written, so that a body that announces
// much and sends little holds no more room than it has sent. Whatever is still reserved goes
// back when the reservation ends. The body spool's file and an upload's file each hold one.
class BodyDiskReservation {
 public:
  BodyDiskReservation(BodyDiskLedger& ledger, std::filesystem::path folder)
      : ledger_(ledger), folder_(std::move(folder)) {}
  ~BodyDiskReservation() { ledger_.release(reserved_); }
  BodyDiskReservation(const BodyDiskReservation&) = delete;
  BodyDiskReservation& operator=(const BodyDiskReservation&) = delete;

  // The body announced `bytes`: BodyNotStored at once when the disk has not that much room left
  // now. Nothing is reserved for it.
  void expect(std::uint64_t bytes);
  // Before `bytes` more are written: makes sure they are reserved, or throws BodyNotStored (the
  // disk's room left is the kept room).
  void ahead(std::uint64_t bytes);
  // After `bytes` were written: their reservation goes back (the disk's free room shows them now).
  void wrote(std::uint64_t bytes);

 private:
  BodyDiskLedger& ledger_;
  std::filesystem::path folder_;
  std::optional<std::uint64_t> announced_;
  std::uint64_t written_ = 0;
  std::uint64_t reserved_ = 0;  // granted by the ledger and not yet written
};

class BodySpool {
 public:
  // `folder` must exist; the file's reads and writes run on `pool` (on the caller without one).
  // With a `ledger`, the file takes no disk room that the ledger has not granted it first.
  BodySpool(std::filesystem::path folder, boost::asio::thread_pool* pool, BodyDiskLedger* ledger = nullptr);
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // The body is announced with `bytes`: one that will not fit in memory and not in the disk's
  // room left now is refused at once (BodyNotStored).
  void expect(std::uint64_t bytes);

  // Reads the next bytes of `body` into the spool (its memory, which goes to the file when it is
  // full): how many came, 0 once the body has ended. Throws what the body stream throws, and
  // BodyNotStored when the disk is full, OsError when the file cannot be written otherwise.
  Task<std::size_t> receive(BodyStream& body);
  // The body's size so far.
  std::uint64_t size() const { return size_; }
  // True when the body has outgrown its memory and lies in its file.
  bool spilled() const { return file_ != nullptr; }
  // The whole body, moved into `out` (read from the file when it spilled); the spool is empty after.
  Task<void> take_into(std::string& out);

 private:
  struct File;
  Task<void> flush();

  std::filesystem::path folder_;
  boost::asio::thread_pool* pool_;
  std::string memory_;  // the bytes not (yet) in the file, at most BODY_MEMORY_BYTES
  std::shared_ptr<File> file_;
  std::uint64_t size_ = 0;
  std::optional<BodyDiskReservation> disk_;
};

// Removes the named files of bodies that a killed run left in `folder` (only the short moment
// between making such a file and removing its name can leave one); the files removed.
std::vector<std::filesystem::path> remove_stale_body_files(const std::filesystem::path& folder);

}  // namespace velmora::server
