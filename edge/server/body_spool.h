#pragma once
// Where a request body read whole waits while it arrives: its first BODY_MEMORY_BYTES in memory,
// everything past them in a file of its own in the body folder. The file has no name (the file
// system's unnamed temporary file, or, where it has none, a name removed as soon as it is made),
// so it goes with its descriptor when the request ends, also when the process is killed. A client
// that sends slowly (or announces much and sends little) holds a descriptor and a piece of disk,
// never the server's memory. Its file takes only room on the disk that the application's ledger
// granted first (`BodyDiskLedger`), and no descriptor among the last BODY_FILE_DESCRIPTOR_RESERVE.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "server/web_app.h"

namespace velmora::server {

// What a body read whole may take of memory while it arrives; a larger one goes to its file.
inline constexpr std::size_t BODY_MEMORY_BYTES = 64 * 1024;

class BodySpool {
 public:
  // `folder` must exist; the file's reads and writes run on `pool` (on the caller without one).
  // With a `ledger`, the file takes no disk room that the ledger has not granted it first.
  BodySpool(std::filesystem::path folder, boost::asio::thread_pool* pool, BodyDiskLedger* ledger = nullptr)
      : folder_(std::move(folder)), pool_(pool), ledger_(ledger) {}
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // The body is announced with `bytes`: one that will not fit in memory reserves its room on the
  // disk now (BodyNotStored when the ledger has none).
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
  BodyDiskLedger* ledger_;
  std::uint64_t reserved_ = 0;  // granted by the ledger and not yet written
};

// Removes the named files of bodies that a killed run left in `folder` (only the short moment
// between making such a file and removing its name can leave one); the files removed.
std::vector<std::filesystem::path> remove_stale_body_files(const std::filesystem::path& folder);

}  // namespace velmora::server
