/*
 * Collects a request body piece by piece in a small buffer, moves that buffer to a file whenever
 * it is full, and at the end hands the whole body back as one string. Room is reserved on the
 * ledger before a write and given back after it. File work runs on the pool when there is one,
 * while the coroutine waits, so calls on one spool must follow one another and never overlap.
 */
#include "server/body_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace velmora::server {
namespace fs = std::filesystem;

namespace {

// The names of bodies' files where the file system makes no unnamed ones: ".body.<pid>.<n>".
constexpr std::string_view NAME_MARK = ".body.";

[[noreturn]] void fail(const std::string& what, int error) {
  const std::string text = what + ": " + std::strerror(error);
  if (error == ENOSPC || error == EDQUOT) {
    throw BodyNotStored("The device has no room left to receive the request body (" + text + ")");
  }
  if (error == EMFILE || error == ENFILE) {
    throw BodyNoDescriptor("The server has no file descriptor left to receive the request body (" + text +
                           "); try again once other requests have ended");
  }
  throw_write_error(text, error);
}

// Closes the descriptor itself before throwing: the callers are inside File's constructor, and a
// constructor that throws never runs ~File.
void refuse_reserved_descriptor(int fd) {
  if (!in_last_descriptors(fd, BODY_FILE_DESCRIPTOR_RESERVE)) return;
  ::close(fd);
  throw BodyNoDescriptor("The server keeps its last " + std::to_string(BODY_FILE_DESCRIPTOR_RESERVE) +
                         " file descriptors for the device's own requests and has none left to receive the request "
                         "body; try again once other requests have ended");
}

}  // namespace

// The body's file; its descriptor closes (and the file goes) with the last owner.
struct BodySpool::File {
  explicit File(const fs::path& folder) {
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      refuse_reserved_descriptor(fd);
      return;
    }
    // These three errors mean that unnamed files are not supported here, EISDIR coming from
    // kernels that do not know the flag. Any other error is a real failure and ends the attempt.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail("Cannot make a file in " + folder.string(), errno);
    // A file system without unnamed files: a name of this process, removed at once.
    static std::atomic<unsigned> counter{0};
    const fs::path named = folder / (std::string(NAME_MARK) + std::to_string(::getpid()) + "." +
                                     std::to_string(counter.fetch_add(1)));
    // O_EXCL makes a name that already exists an error, so another body's file is never opened and
    // overwritten.
    fd = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("Cannot make the file " + named.string(), errno);
    ::unlink(named.c_str());
    refuse_reserved_descriptor(fd);
  }
  ~File() { ::close(fd); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  void write(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // A write may take part of the data: if 40000 of 65536 bytes go through, the next round
      // offers the remaining 25536.
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("Cannot write the request body's file", errno);
      done += static_cast<std::size_t>(n);
    }
  }
  void read_all(char* out, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("Cannot read the request body's file", errno);
      // Reading nothing before `size` bytes have come means the file is shorter than the count;
      // without the throw this loop would never end.
      if (n == 0) throw OsError("The request body's file ended early");
      done += static_cast<std::size_t>(n);
    }
  }

  int fd = -1;
};

std::optional<std::uint64_t> announced_length(const Request& req) {
  const auto field = req.find(http::field::content_length);
  if (field == req.end()) return std::nullopt;
  const std::string_view text(field->value().data(), field->value().size());
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // The whole field must be a number that fits 64 bits: "12abc", "+5" or an empty value counts as
  // no announced length.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return bytes;
}

void BodyDiskReservation::expect(std::uint64_t bytes) {
  announced_ = bytes;
  // The comparison comes first because the unsigned subtraction would wrap once more is written or
  // reserved than announced.
  if (bytes > written_ + reserved_) ledger_.check(folder_, bytes - written_ - reserved_);
}

// With 64 KiB written, nothing reserved and 64 KiB to come, it asks for 128 KiB; if the body
// announced 160 KiB, 96 are left and it asks for 96. A body that runs past its announcement still
// asks for what it needs.
void BodyDiskReservation::ahead(std::uint64_t bytes) {
  if (bytes <= reserved_) return;
  const std::uint64_t need = bytes - reserved_;
  // A step ahead, of as much again as the body has written (at most the step), so that what it
  // holds unwritten never outgrows what it has sent; never past its announced length.
  std::uint64_t want = need + std::min(written_, BODY_DISK_RESERVE_STEP);
  if (announced_) {
    const std::uint64_t left = *announced_ > written_ + reserved_ ? *announced_ - written_ - reserved_ : 0;
    want = std::max(need, std::min(want, left));
  }
  reserved_ += ledger_.reserve(folder_, need, want);
}

void BodyDiskReservation::wrote(std::uint64_t bytes) {
  written_ += bytes;
  // No more than what is held may go back, or reserved_ would wrap below zero.
  const std::uint64_t done = std::min(bytes, reserved_);
  ledger_.release(done);
  reserved_ -= done;
}

BodySpool::BodySpool(fs::path folder, boost::asio::thread_pool* pool, BodyDiskLedger* ledger)
    : folder_(std::move(folder)), pool_(pool) {
  if (ledger) disk_.emplace(*ledger, folder_);
}

void BodySpool::expect(std::uint64_t bytes) {
  if (disk_ && bytes > BODY_MEMORY_BYTES) disk_->expect(bytes);
}

Task<std::size_t> BodySpool::receive(BodyStream& body) {
  constexpr std::size_t PIECE = 16 * 1024;
  // Emptying a full buffer first keeps `want` above zero, so a result of 0 can stand for the end
  // of the body.
  if (memory_.size() >= BODY_MEMORY_BYTES) co_await flush();
  const std::size_t had = memory_.size();
  const std::size_t want = std::min(PIECE, BODY_MEMORY_BYTES - had);
  if (memory_.capacity() < had + want) {
    // Doubling up to the memory's share: a small body costs little, a large one few copies.
    memory_.reserve(std::min(BODY_MEMORY_BYTES, std::max(2 * memory_.capacity(), had + want)));
  }
  memory_.resize(had + want);
  std::size_t n = 0;
  try {
    n = co_await body.read_some(memory_.data() + had, want);
  } catch (...) {
    // Drops the zero bytes added for the read, so that memory_ again holds received bytes only.
    memory_.resize(had);
    throw;
  }
  memory_.resize(had + n);
  size_ += n;
  co_return n;
}

Task<void> BodySpool::flush() {
  // Room is granted before the file is made or written, and memory_ is cleared last, so a failure
  // on the way leaves the bytes in memory.
  if (disk_) disk_->ahead(memory_.size());
  if (!file_) {
    const auto open = [this] { return std::make_shared<File>(folder_); };
    // Not in one conditional expression: g++ 12 runs a co_await inside one twice.
    if (pool_) {
      file_ = co_await run_blocking(*pool_, open);
    } else {
      file_ = open();
    }
  }
  // The file is shared, but memory_ is captured by reference: the spool must stay alive and
  // untouched until the write is done.
  const auto write = [file = file_, &data = memory_] { file->write(data); };
  if (pool_) {
    co_await run_blocking(*pool_, write);
  } else {
    write();
  }
  if (disk_) disk_->wrote(memory_.size());
  memory_.clear();
}

Task<void> BodySpool::take_into(std::string& out) {
  if (!file_) {
    out = std::move(memory_);
    memory_ = std::string();
    co_return;
  }
  // The tail still in memory follows the earlier pieces, so the file then holds the body complete
  // and in order.
  co_await flush();
  std::string().swap(memory_);
  // The text is made and filled on the pool: a large body's allocation never holds the loop.
  const auto read = [file = file_, size = static_cast<std::size_t>(size_)] {
    std::string text(size, '\0');
    file->read_all(text.data(), text.size());
    return text;
  };
  if (pool_) {
    out = co_await run_blocking(*pool_, read);
  } else {
    out = read();
  }
  file_.reset();
}

std::vector<fs::path> remove_stale_body_files(const fs::path& folder) {
  std::vector<fs::path> removed;
  // The closing dot matters: process 12 must not take ".body.123.0" for its own.
  const std::string own = std::string(NAME_MARK) + std::to_string(::getpid()) + ".";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(NAME_MARK, 0) != 0 || name.rfind(own, 0) == 0) continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link with such a name is left alone.
    if (!fs::is_regular_file(fs::symlink_status(e.path(), type_ec))) continue;
    if (fs::remove(e.path(), type_ec)) removed.push_back(e.path());
  }
  return removed;
}

}  // namespace velmora::server
