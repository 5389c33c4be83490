// The server log: level names, the size-rotated file and the fall-back to the console.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "server/server_logging.h"
#include "server_fixture.h"
#include "settings/config.h"

namespace velmora::server::testing {
namespace {

using ::testing::HasSubstr;

// Writes `message` through a rotating file of `max_bytes`, one line each ("message\n").
void write_lines(const fs::path& file, std::size_t max_bytes, const std::vector<std::string>& messages) {
  auto sink = std::make_shared<RotatingLogFile>(file, max_bytes, 3);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
  spdlog::logger logger("rotation-test", sink);
  for (const auto& m : messages) logger.info(m);
  logger.flush();
}

TEST(ServerLog, RollsOverWhenTheNextLineWouldReachTheLimit) {
  struct Case {
    std::size_t existing;
    bool rolled;
  };
  for (const Case& c : std::vector<Case>{{5'242'870, true}, {5'242'869, false}}) {
    SCOPED_TRACE(c.existing);
    TempDir dir;
    const fs::path file = dir / "edge_server.log";
    dir.write("edge_server.log", std::string(c.existing, 'x'));
    write_lines(file, LOG_FILE_MAX_BYTES, {"123456789"});  // 10 bytes with its line break
    EXPECT_EQ(fs::exists(dir / "edge_server.log.1"), c.rolled);
    EXPECT_EQ(fs::file_size(file), c.rolled ? 10u : c.existing + 10);
  }
}

TEST(ServerLog, KeepsThreeRolledOverFilesAndAppendsAcrossRuns) {
  TempDir dir;
  const fs::path file = dir / "edge_server.log";
  // 20 bytes hold one line of 10 but not two: every line after the first rolls the file over.
  write_lines(file, 20, {"first-ln", "second-ln", "third-lin", "fourth-ln", "fifth-lin", "sixth-lin"});
  EXPECT_EQ(TempDir::read(file), "sixth-lin\n");
  EXPECT_EQ(TempDir::read(dir / "edge_server.log.1"), "fifth-lin\n");
  EXPECT_EQ(TempDir::read(dir / "edge_server.log.3"), "third-lin\n");
  EXPECT_FALSE(fs::exists(dir / "edge_server.log.4"));

  TempDir again;
  write_lines(again / "edge_server.log", LOG_FILE_MAX_BYTES, {"run one"});
  write_lines(again / "edge_server.log", LOG_FILE_MAX_BYTES, {"run two"});  // a restart continues the file
  EXPECT_EQ(TempDir::read(again / "edge_server.log"), "run one\nrun two\n");
}

// A rollover whose new file cannot be opened (here: the folder is gone) loses only the lines of
// that time; once the folder is back, the next line opens the file again.
TEST(ServerLog, AFileThatCannotBeReopenedIsTriedAgainWithTheNextLine) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  const fs::path file = logs / "edge_server.log";
  auto sink = std::make_shared<RotatingLogFile>(file, 20, 3);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
  spdlog::logger logger("reopen-test", sink);
  logger.info("first-ln");
  fs::remove_all(logs);
  logger.info("lost-line");  // rolls over: nothing to rename, no folder to open the file in
  fs::create_directories(logs);
  logger.info("back-line");
  logger.flush();
  EXPECT_EQ(TempDir::read(file), "back-line\n");
}

TEST(ServerLog, LevelNames) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"debug", "DEBUG"}, {"warn", "WARNING"}, {"Warning", "WARNING"},
                                         {"verbose", "INFO"}, {"NOTSET", "DEBUG"}, {"fatal", "CRITICAL"},
                                         {"error", "ERROR"}, {"", "INFO"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise_level_name(c.in), c.out);
  }
}

TEST(ServerLog, AFolderThatCannotBeMadeLeavesTheConsoleOnly) {
  InstallTree install;
  install.dir.write("data/logs", "a file where the folder should be");
  auto cfg = settings::load_config(install.paths);
  ::testing::internal::CaptureStderr();
  configure_logging(*cfg, install.root);
  get_logger("edge.server")->info("still logging");
  flush_logs();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[root] ERROR: FILE LOGGING DISABLED - could not open " +
                             (install.root / "data" / "logs" / "edge_server.log").string()));
  EXPECT_THAT(err, HasSubstr("Fix: sudo chown -R velmora:velmora " + (install.root / "data" / "logs").string()));
  EXPECT_THAT(err, HasSubstr("[edge.server] INFO: still logging"));
}

// On a disk that fills up, a line is in the file whole or not at all: one the disk takes only
// part of is cut back off, and the next line, once there is room again, starts a line of its own.
TEST(ServerLog, ALineIsWrittenWholeOrNotAtAllOnAFullDisk) {
  TempDir dir;
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  if (::mount("velmora-test", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "a small file system of the test's own cannot be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path file = disk / "edge_server.log";
  auto sink = std::make_shared<RotatingLogFile>(file, LOG_FILE_MAX_BYTES, 3);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
  spdlog::logger logger("full-disk-test", sink);
  logger.info("before the disk filled");
  // The rest of the disk taken by another file: only what is left of the log's own block is free.
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  logger.info(std::string(20'000, 'L'));  // larger than what is left of the log's block
  fs::remove(disk / "filler");
  logger.info("after the disk had room again");
  EXPECT_EQ(TempDir::read(file), "before the disk filled\nafter the disk had room again\n");
}

}  // namespace
}  // namespace velmora::server::testing
