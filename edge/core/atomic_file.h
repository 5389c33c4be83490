#pragma once
// Crash-safe file writes: the new content goes to a temporary file in the same folder, is
// flushed to disk and then renamed over the target, so a reader sees the old file or the new
// one, never a torn one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Replaces `path` with `data`. The folder must exist. Throws OsError on failure (the target
// is then unchanged and the temporary file removed).
void write_file_atomic(const std::filesystem::path& path, std::string_view data);

// The same for a file written piece by piece: the pieces go to write_file_atomic's temporary file
// (same name, same folder), which `commit` flushes and renames over the target. A writer dropped
// without a commit removes its temporary file; the target is untouched until the commit.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path target);  // throws OsError
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::string_view data);  // throws OsError
  void commit();                      // throws OsError

 private:
  std::filesystem::path target_, tmp_;
  int fd_ = -1;
};

// Removes the temporary files that write_file_atomic(path, ...) leaves behind when the process
// is killed mid-write: regular files named ".<name>.tmp.<pid>.<n>" in path's folder, for this
// target's name only, except those of this process (a write of another thread may be under
// way). Nothing else is touched. Meant for a single-instance program at start, where no other
// process can be writing the file; returns the files removed.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& path);
// The same for every target in `folder` whose name ends in `target_suffix` (".json": the
// folder's JSON files written with write_file_atomic), for a writer that keeps many files there.
std::vector<std::filesystem::path> remove_stale_temp_files_in(const std::filesystem::path& folder,
                                                              std::string_view target_suffix);

// Copies `from` to `to` with its bytes, permission bits and access and modification times,
// through a temporary file beside `to` (".<name>.part.<pid>.<n>") that is renamed over it when
// complete. Throws OsError (`to` is then unchanged and the temporary file removed).
void copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the temporary files of copies that a killed process left directly in `folder`, as
// remove_stale_temp_files does for writes (this process's own stay); returns the files removed.
std::vector<std::filesystem::path> remove_stale_copies_in(const std::filesystem::path& folder);

// Reads a whole file as bytes. Throws FileNotFoundError when it does not exist, OsError
// when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// The whole file as bytes, or none when it is missing or cannot be read (for optional files
// such as sysfs attributes).
std::optional<std::string> try_read_file(const std::filesystem::path& path);

}  // namespace velmora
