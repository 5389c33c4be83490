// ONNX Runtime's library as the install step leaves it, and damaged: a copy cut short or with one
// bit flipped is refused before the loader maps it (a segment past a file's end would end the
// process with SIGBUS), so the models take the XNNPACK road with the reason, as they do without
// the runtime; the real program's self-test in an install copy says why, once, on its report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.h"
#include "fixtures.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"
#include "vision/ort_library.h"

namespace velmora::vision {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::copy_damaged_runtime;
using testing::LibraryDamage;

bool checkout_has_runtime() {
  const fs::path lib = fs::path(VELMORA_SOURCE_DIR) / "third_party/onnxruntime/lib";
  return OrtLibrary::supported() && fs::exists(lib / "libonnxruntime.so.1") &&
         fs::exists(lib / "libonnxruntime.so.1.sha256");
}

TEST(RuntimeLibrary, ADamagedLibraryIsRefusedBeforeItIsLoaded) {
  if (!checkout_has_runtime()) GTEST_SKIP() << "no ONNX Runtime with its digest file (run tools/install.sh)";
  velmora::testing::TempDir dir;
  const struct {
    const char* name;
    LibraryDamage damage;
    bool digest_file;
    std::string reason;
  } cases[] = {
      {"cut short", LibraryDamage::Cut, true, "its SHA-256 is "},
      {"one bit flipped", LibraryDamage::BitFlipped, true, "its SHA-256 is "},
      // Without its digest file a copy cut short is still told by its own headers.
      {"cut short, its digest file lost", LibraryDamage::Cut, false, "it is cut short (10000000 bytes, a segment ends at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path lib = copy_damaged_runtime(dir / c.name, c.damage);
    if (!c.digest_file) fs::remove(library_digest_file(lib));
    for (int attempt = 0; attempt < 2; ++attempt) {  // and again, as each model that opens asks
      try {
        OrtLibrary::load(lib);
        ADD_FAILURE() << "a damaged library was loaded";
      } catch (const OsError& e) {
        EXPECT_THAT(e.what(), HasSubstr("ONNX Runtime at " + lib.string() + " is damaged: " + c.reason));
        EXPECT_THAT(e.what(), EndsWith("(reinstall Velmora; in a development checkout run tools/install.sh again)"));
      }
    }
  }
  // The library as the install step fetched it passes its check and loads.
  const fs::path intact = copy_damaged_runtime(dir / "intact", std::nullopt);
  EXPECT_NO_THROW(check_library_file(intact));
  EXPECT_FALSE(OrtLibrary::load(intact)->version().empty());
}

// The real program copied into an install tree with the checkout's models and a copy of its
// runtime folder, as a package lays them out.
TEST(RuntimeLibrary, TheSelfTestWithADamagedLibraryPassesOnXnnpackAndSaysWhy) {
  if (!checkout_has_runtime()) GTEST_SKIP() << "no ONNX Runtime with its digest file (run tools/install.sh)";
  const fs::path source = VELMORA_SOURCE_DIR;
  for (const char* m : {"models/pose_landmarker_lite.task", "models/hand_landmarker.task"}) {
    if (!fs::exists(source / m)) GTEST_SKIP() << "no " << m << " (run tools/install.sh)";
  }
  const struct {
    const char* name;
    std::optional<LibraryDamage> damage;
  } cases[] = {{"cut short", LibraryDamage::Cut}, {"one bit flipped", LibraryDamage::BitFlipped}, {"intact", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::copy_file(VELMORA_PROGRAM, root / "velmora");
    fs::permissions(root / "velmora", fs::perms::owner_all, fs::perm_options::add);
    fs::create_directories(root / "models");
    for (const char* m : {"pose_landmarker_lite.task", "hand_landmarker.task"}) {
      fs::copy_file(source / "models" / m, root / "models" / m);
    }
    fs::create_directories(root / "edge/config");
    fs::copy_file(source / "edge/config/version.json", root / "edge/config/version.json");
    const fs::path lib = copy_damaged_runtime(root / "third_party/onnxruntime/lib", c.damage);

    // The runtime's own files in the temporary folder are not left there.
    fs::create_directories(root / "tmp");
    platform::ChildOptions options;
    options.env["TMPDIR"] = (root / "tmp").string();
    platform::ChildProcess child({(root / "velmora").string(), "--selftest"}, options);
    ASSERT_EQ(child.finish(), 0) << child.out() << child.err();
    for (const auto& e : fs::directory_iterator(root / "tmp")) {
      EXPECT_NE(e.path().filename().string().rfind("mat-debug-", 0), 0u) << e.path();
    }
    EXPECT_THAT(child.out(), EndsWith("\nbody detector  loaded\nhand tracker   loaded\nself test passed\n"));
    if (c.damage) {
      EXPECT_THAT(child.out(), HasSubstr("\nmediapipe      present (velmora_vision on XNNPACK: ONNX Runtime at " +
                                         lib.string() + " is damaged: its SHA-256 is "));
      // Said once, on the report's line: not again in the log, however many models opened.
      EXPECT_THAT(child.err(), Not(HasSubstr("is damaged"))) << child.err();
    } else {
      EXPECT_THAT(child.out(), HasSubstr("\nmediapipe      present (velmora_vision on ONNX Runtime "));
    }
  }
}

}  // namespace
}  // namespace velmora::vision
