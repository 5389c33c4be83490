#include "core/atomic_file.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFiles) {
  testing::TempDir dir;
  auto p = dir / "a.json";
  write_file_atomic(p, "one");
  write_file_atomic(p, "two");
  EXPECT_EQ(read_file_bytes(p), "two");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, MissingFolderFailsAndMissingFileIsFileNotFound) {
  testing::TempDir dir;
  EXPECT_THROW(write_file_atomic(dir / "no/such/file", "x"), OsError);
  EXPECT_THROW(read_file_bytes(dir / "absent"), FileNotFoundError);
  EXPECT_EQ(try_read_file(dir / "absent"), std::nullopt);
}

// A file that opens but whose read fails is an error, not an empty file: a folder opens for
// reading, and reading it fails. An empty file still reads as empty.
TEST(AtomicFile, AReadThatFailsIsAnErrorAndAnEmptyFileIsEmpty) {
  testing::TempDir dir;
  try {
    read_file_bytes(dir.path());
    ADD_FAILURE() << "a folder read as a file";
  } catch (const OsError& e) {
    EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
  }
  EXPECT_EQ(try_read_file(dir.path()), std::nullopt);
  write_file_atomic(dir / "empty", "");
  EXPECT_EQ(read_file_bytes(dir / "empty"), "");
  EXPECT_EQ(try_read_file(dir / "empty"), std::string());
  const std::string large(200'000, 'x');
  write_file_atomic(dir / "large", large);
  EXPECT_EQ(read_file_bytes(dir / "large"), large);
}

TEST(AtomicFile, ReadersNeverSeeATornFile) {
  testing::TempDir dir;
  auto p = dir / "big";
  const std::string a(200000, 'a'), b(300000, 'b');
  write_file_atomic(p, a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) write_file_atomic(p, i % 2 ? a : b);
    done = true;
  });
  int reads = 0;
  while (!done || reads < 10) {
    std::string got = read_file_bytes(p);
    ASSERT_TRUE(got == a || got == b) << "torn read of " << got.size() << " bytes";
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace velmora
