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
