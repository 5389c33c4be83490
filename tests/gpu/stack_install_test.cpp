// The GPU stack download against a scripted package index on a loopback port: the archive
// lookups on both sources, digest checks, zip extraction confined to its folder, the full
// install with resume and the in-place add, and the stamp and record files.
#include "gpu/stack_install.h"

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "core/json.h"
#include "fake_index.h"

namespace velmora::gpu {
namespace {

using testing::FakeIndex;
using testing::make_zip;
using testing::TempDir;
using testing::ZipMember;

std::string tag() { return StackSources{}.platform_tag; }

StackInstaller installer(const FakeIndex& index, std::vector<std::chrono::milliseconds>* waits = nullptr,
                         platform::HttpClientOptions options = {}) {
  return StackInstaller(index.sources(), platform::HttpClient(options),
                        [waits](std::chrono::milliseconds d) { if (waits) waits->push_back(d); });
}

std::string digest_of(char c) { return std::string(64, c); }

nlohmann::json record(const std::string& type, const std::string& filename, nlohmann::json size = 100) {
  nlohmann::json r = {{"packagetype", type}, {"filename", filename}, {"url", "http://x/" + filename}};
  if (!size.is_discarded()) r["size"] = size;
  r["digests"] = {{"sha256", digest_of('a')}};
  return r;
}

TEST(StackLookup, PublicIndexChoosesTheRuntimeArchiveElseTheLastIndependentOne) {
  const std::string rt = StackSources{}.runtime_tag;
  struct Case {
    const char* name;
    nlohmann::json urls;
    std::string expected;  // file name, "" = no archive (error)
    std::int64_t size;
  };
  const Case cases[] = {
      {"runtime-specific archive wins over an earlier independent one",
       {record("bdist_wheel", "p-1-py3-none-any.whl"), record("bdist_wheel", "p-1-" + rt + "-" + rt + "-" + tag() + ".whl")},
       "p-1-" + rt + "-" + rt + "-" + tag() + ".whl", 100},
      {"the later of two independent archives",
       {record("bdist_wheel", "p-1-py3-none-any.whl", 5), record("bdist_wheel", "p-1-py2.py3-none-any.whl", 7)},
       "p-1-py2.py3-none-any.whl", 7},
      {"a source package is never chosen", {record("sdist", "p-1-py3-none-any.tar.gz")}, "", 0},
      {"size null counts as 0", {record("bdist_wheel", "p-1-py3-none-any.whl", nullptr)}, "p-1-py3-none-any.whl", 0},
      {"size absent counts as 0",
       {record("bdist_wheel", "p-1-py3-none-any.whl", nlohmann::json(nlohmann::json::value_t::discarded))},
       "p-1-py3-none-any.whl", 0},
      {"another runtime of the family is neither answer nor fallback",
       {record("bdist_wheel", "p-1-cp399-cp399-" + tag() + ".whl")}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIndex index;
    index.page("/pypi/p/1/json", nlohmann::json{{"urls", c.urls}}.dump());
    const auto inst = installer(index);
    if (c.expected.empty()) {
      try {
        inst.archive_url("p", "1");
        FAIL() << "no suitable archive must throw";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("p 1"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(StackSources{}.runtime_tag + "/" + tag()), std::string::npos) << e.what();
      }
      continue;
    }
    const auto a = inst.archive_url("p", "1");
    EXPECT_EQ(a.filename, c.expected);
    EXPECT_EQ(a.url, "http://x/" + c.expected);
    EXPECT_EQ(a.size, c.size);
    EXPECT_EQ(a.sha256, digest_of('a'));
  }
}

TEST(StackLookup, BadDocumentsAndErrorStatusesFail) {
  FakeIndex index;
  index.page("/pypi/nourls/1/json", R"({"info":{}})");
  index.page("/pypi/html/1/json", "<html>");
  const auto inst = installer(index);
  EXPECT_THROW(inst.archive_url("nourls", "1"), KeyError);
  EXPECT_THROW(inst.archive_url("html", "1"), ValueError);
  EXPECT_THROW(inst.archive_url("missing", "1"), platform::HttpError);

  // A release document or a listing page beyond the lookup's limit is stopped as it arrives.
  platform::HttpClientOptions small;
  small.max_answer_bytes = 10'000;
  const auto limited = installer(index, nullptr, small);
  index.page("/pypi/huge/1/json", R"({"urls": [], "pad": ")" + std::string(20'000, ' ') + "\"}");
  index.page("/nvidia/tensorrt-cu12-libs/", std::string(20'000, ' '));
  EXPECT_THROW(limited.archive_url("huge", "1"), platform::HttpTooLarge);
  EXPECT_THROW(limited.archive_url("tensorrt-cu12-libs", "10.16.1.11"), platform::HttpTooLarge);
}

TEST(StackLookup, NvidiaListingMatchesTheVersionExactly) {
  FakeIndex index;
  const std::string trt = "tensorrt-cu12-libs";
  const std::string v = "10.16.1.11";
  // A longer version that begins with the pinned one comes first on the page, and a link in
  // single quotes is not a link.
  const std::string page =
      "<a href='tensorrt_cu12_libs-" + v + "-py3-none-" + tag() + ".whl#sha256=" + digest_of('c') + "'>x</a>"
      "<a href=\"tensorrt_cu12_libs-" + v + "1-py3-none-" + tag() + ".whl#sha256=" + digest_of('b') + "\">a</a>"
      "<a href=\"tensorrt_cu12_libs-" + v + "-py3-none-" + tag() + ".whl#sha256=" + digest_of('E') + "\">b</a>"
      "<a href=\"" + index.url("/elsewhere/tensorrt_cu12_libs-" + v + "-py3-none-" + tag() + ".whl") + "\">c</a>";
  index.page("/nvidia/" + trt + "/", page);
  index.page("/nvidia/" + trt + "/tensorrt_cu12_libs-" + v + "-py3-none-" + tag() + ".whl", std::string(4321, 'z'));
  const auto inst = installer(index);
  const auto a = inst.archive_url(trt, v);
  EXPECT_EQ(a.filename, "tensorrt_cu12_libs-" + v + "-py3-none-" + tag() + ".whl");
  EXPECT_EQ(a.url, index.url("/nvidia/" + trt + "/" + a.filename));  // relative: listing + link
  EXPECT_EQ(a.sha256, digest_of('E'));
  EXPECT_EQ(a.size, 4321);  // from the HEAD answer
  EXPECT_EQ(index.count("GET", "/pypi/"), 0);  // the public index is never asked
  EXPECT_EQ(index.count("HEAD", "/nvidia/"), 1);

  // An absolute link is used as it stands; no fragment means no digest.
  index.page("/nvidia/" + trt + "/",
             "<a href=\"" + index.url("/elsewhere/tensorrt_cu12_libs-" + v + "-py3-none-" + tag() + ".whl") + "\">c</a>");
  index.page("/elsewhere/tensorrt_cu12_libs-" + v + "-py3-none-" + tag() + ".whl", "12");
  const auto b = inst.archive_url(trt, v);
  EXPECT_EQ(b.url, index.url("/elsewhere/" + b.filename));
  EXPECT_FALSE(b.sha256.has_value());
  EXPECT_EQ(b.size, 2);

  index.page("/nvidia/" + trt + "/", "<a href=\"tensorrt_cu12_libs-" + v + "1-py3-none-" + tag() + ".whl\">a</a>");
  EXPECT_THROW(inst.archive_url(trt, v), ValueError);
}

TEST(StackZip, MembersStayInsideTheTarget) {
  TempDir dir;
  const auto archive = dir.write("evil.zip", make_zip({
      {"../escape.txt", "1"},
      {"/abs/root.txt", "2"},
      {"C:\\win\\drive.txt", "3"},
      {"ok/./a/../b.txt", "4"},
      {"dir/", ""},
  }));
  const auto out = dir / "out";
  extract_zip(archive, out);
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.txt"));
  EXPECT_EQ(TempDir::read(out / "escape.txt"), "1");
  EXPECT_EQ(TempDir::read(out / "abs/root.txt"), "2");
  EXPECT_EQ(TempDir::read(out / "win/drive.txt"), "3");
  EXPECT_EQ(TempDir::read(out / "ok/a/b.txt"), "4");  // ".." dropped, not followed
  EXPECT_TRUE(std::filesystem::is_directory(out / "dir"));
}

TEST(StackZip, LinksAreRefused) {
  TempDir dir;
  // A link entry in the archive: nothing at all is unpacked.
  const auto with_link = dir.write("link.zip", make_zip({{"a.txt", "x"}, {"lib", "/etc", true}}));
  EXPECT_THROW(extract_zip(with_link, dir / "out1"), ValueError);
  EXPECT_FALSE(std::filesystem::exists(dir / "out1/a.txt"));

  // A link already in the target folder does not carry a member outside it.
  std::filesystem::create_directories(dir / "out2");
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "out2/lib");
  const auto through = dir.write("through.zip", make_zip({{"lib/x.txt", "x"}}));
  EXPECT_THROW(extract_zip(through, dir / "out2"), ValueError);
  EXPECT_FALSE(std::filesystem::exists(dir / "outside/x.txt"));

  EXPECT_THROW(extract_zip(dir.write("junk.zip", "not a zip"), dir / "out3"), ValueError);
}

TEST(StackZip, SizesBeyondTheLimitsAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  // A huge member after a small one: nothing at all is written.
  const auto huge = dir.write("huge.zip", make_zip({{"small.txt", "s"}, {"huge.bin", std::string(2 << 20, 'h'), false, true}}));
  ZipLimits limits;
  limits.max_total_bytes = 1 << 20;
  try {
    extract_zip(huge, dir / "out1", limits);
    ADD_FAILURE() << "an archive over the limit must be refused";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("would unpack to more than 1048576 bytes"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out1/small.txt"));

  // A member a thousand times larger than it is packed (a zip bomb's shape).
  const auto bomb = dir.write("bomb.zip", make_zip({{"a.txt", "a"}, {"zeros.bin", std::string(8 << 20, '\0')}}));
  try {
    extract_zip(bomb, dir / "out2");
    ADD_FAILURE() << "an absurd ratio must be refused";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("member 'zeros.bin' would unpack to 8388608 bytes from"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out2/a.txt"));

  // A small file of one repeated byte is no bomb.
  extract_zip(dir.write("ok.zip", make_zip({{"spaces.txt", std::string(500'000, ' ')}})), dir / "out3");
  EXPECT_EQ(std::filesystem::file_size(dir / "out3/spaces.txt"), 500'000u);
}

TEST(StackFiles, StampAndRecordTexts) {
  EXPECT_EQ(stamp_text({"a==1", "b==2"}, "cp311", "x86_64"),
            "{\n \"packages\": [\n  \"a==1\",\n  \"b==2\"\n ],\n \"runtime_tag\": \"cp311\",\n \"platform\": \"x86_64\"\n}");
  EXPECT_EQ(record_text({"b==2", "a==1", "B==3"}), R"(["B==3", "a==1", "b==2"])");
  EXPECT_EQ(record_text({}), "[]");
}

TEST(StackFiles, SourcesFromSettings) {
  const auto s = stack_sources_from(Json{{"package_index", "http://mirror.local/pypi/"}});
  EXPECT_EQ(s.package_index, "http://mirror.local/pypi/");
  EXPECT_EQ(s.nvidia_index, StackSources{}.nvidia_index);
  for (const char* bad : {"http://mirror.local/pypi", "file:///srv/pypi/", "ftp://x/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(stack_sources_from(Json{{"nvidia_index", bad}}), ValueError);
  }
  EXPECT_THROW(stack_sources_from(Json{{"nvidia_index", 3}}), WrongTypeError);
}

class StackInstall : public ::testing::Test {
 protected:
  void SetUp() override { index.add_pinned(); }
  std::filesystem::path target() const { return dir / "RTMW"; }
  std::filesystem::path partial() const { return dir / "RTMW.partial"; }
  std::vector<std::string> all_pins() const {
    std::vector<std::string> out;
    for (const auto& p : pinned_packages()) out.push_back(p.pin());
    return out;
  }

  FakeIndex index;
  TempDir dir;
};

TEST_F(StackInstall, FullInstallUnpacksEveryPackageAndMovesTheFolderIntoPlace) {
  std::vector<std::tuple<std::string, int, int>> seen;
  const auto inst = installer(index);
  EXPECT_EQ(inst.total_bytes(std::vector<PinnedPackage>{}), 0);
  EXPECT_TRUE(index.requests().empty());

  inst.install(target(), [&](const std::string& l, int i, int n) { seen.emplace_back(l, i, n); });

  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen[3], std::make_tuple(std::string("onnxruntime-gpu 1.26.0"), 4, 11));
  EXPECT_FALSE(std::filesystem::exists(partial()));
  for (const auto& p : pinned_packages()) EXPECT_EQ(TempDir::read(target() / p.name / (p.version + ".txt")), p.pin());
  EXPECT_TRUE(std::filesystem::exists(target() / "onnxruntime/capi/lib.txt"));
  EXPECT_EQ(TempDir::read(target() / STAMP), stamp_text(all_pins(), StackSources{}.runtime_tag, tag()));
  const auto pins = all_pins();
  EXPECT_EQ(TempDir::read(target() / DONE), record_text({pins.begin(), pins.end()}));
  for (const auto& e : std::filesystem::directory_iterator(target()))
    EXPECT_NE(e.path().extension(), ".whl") << "archive left behind: " << e.path();
  EXPECT_TRUE(inst.is_installed(target()));
  EXPECT_TRUE(inst.missing_packages(target()).empty());

  // Once recorded, a second install downloads nothing and reports every package as done.
  seen.clear();
  const int before = index.count("GET", "/files/");
  inst.install(target(), [&](const std::string& l, int i, int n) { seen.emplace_back(l, i, n); });
  EXPECT_EQ(index.count("GET", "/files/"), before);
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(std::get<0>(seen[3]), "onnxruntime-gpu (already downloaded)");
}

TEST_F(StackInstall, SpoiledHostileOrUnsafeArchivesAreRefusedAndNotKept) {
  const std::string bomb = make_zip({{"onnxruntime/zeros.bin", std::string(8 << 20, '\0')}});
  struct Case {
    const char* name;
    std::function<void(FakeIndex&, FakeIndex::Package&)> spoil;
    const char* message;
    bool downloaded;
  };
  const Case cases[] = {
      {"wrong digest", [](FakeIndex&, FakeIndex::Package& p) { p.digest = std::string(64, '0'); }, "does not match",
       true},
      {"no digest", [](FakeIndex&, FakeIndex::Package& p) { p.digest.clear(); }, "no SHA-256 digest", false},
      {"body cut off", [](FakeIndex&, FakeIndex::Package& p) { p.cut = true; }, "failed", true},
      {"body trickles in", [](FakeIndex&, FakeIndex::Package& p) { p.drip = true; }, "stalled", true},
      {"larger than published",
       [](FakeIndex&, FakeIndex::Package& p) { p.size = static_cast<std::int64_t>(p.bytes.size() / 2); },
       "larger than the limit", true},
      {"unpacks to an absurd size",
       [&](FakeIndex&, FakeIndex::Package& p) {
         p.bytes = bomb;
         p.digest = testing::sha256_of(bomb);
       },
       "would unpack to", true},
      {"plain http address",
       [](FakeIndex&, FakeIndex::Package& p) { p.url = "http://files.example.invalid/" + p.filename; }, "https only",
       false},
      {"redirect to plain http",
       [](FakeIndex& idx, FakeIndex::Package& p) {
         p.url = idx.url("/hop/" + p.filename);
         idx.redirect("/hop/" + p.filename, idx.url("/files/" + p.filename));
       },
       "failed", false},
  };
  platform::HttpClientOptions short_window;
  short_window.download_timeout = std::chrono::seconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIndex idx;
    idx.add_pinned();
    c.spoil(idx, idx.package("onnxruntime-gpu"));
    TempDir d;
    const auto inst = installer(idx, nullptr, short_window);
    try {
      inst.install(d / "RTMW");
      FAIL() << "a spoiled archive must stop the install";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(idx.count("GET", "/files/onnxruntime"), c.downloaded ? 1 : 0);
    // Packages before it stay recorded; it is neither recorded, unpacked nor kept.
    const auto done = inst.done_set(d / "RTMW.partial");
    EXPECT_EQ(done.size(), 3u);
    EXPECT_FALSE(done.count("onnxruntime-gpu==1.26.0"));
    EXPECT_FALSE(std::filesystem::exists(d / "RTMW.partial/onnxruntime"));
    for (const auto& e : std::filesystem::directory_iterator(d / "RTMW.partial"))
      EXPECT_NE(e.path().extension(), ".whl") << "archive left behind: " << e.path();
    EXPECT_FALSE(std::filesystem::exists(d / "RTMW"));
  }
}

TEST_F(StackInstall, ResumesFromTheRecordAndReplacesAnOldStackFolder) {
  // A stopped install: three packages recorded in the partial folder, and an older stack folder.
  std::filesystem::create_directories(partial());
  write_file_atomic(partial() / DONE, record_text({"rtmlib==0.0.16", "tqdm==4.70.0", "colorama==0.4.6"}));
  std::filesystem::create_directories(target());
  write_file_atomic(target() / "old.txt", "old");

  std::vector<std::string> labels;
  installer(index).install(target(), [&](const std::string& l, int, int) { labels.push_back(l); });
  EXPECT_EQ(labels[0], "rtmlib (already downloaded)");
  EXPECT_EQ(labels[3], "onnxruntime-gpu 1.26.0");
  EXPECT_EQ(index.count("GET", "/files/rtmlib"), 0);
  EXPECT_FALSE(std::filesystem::exists(target() / "old.txt"));  // replaced, not merged
  EXPECT_TRUE(std::filesystem::exists(target() / "onnxruntime/capi/lib.txt"));
}

TEST_F(StackInstall, TheFinalMoveIsTriedTenTimesWithGrowingWaits) {
  // A dangling link where the stack folder goes: it does not count as there, and a folder
  // cannot be renamed over it, so every move fails until it is gone.
  std::filesystem::create_symlink(dir / "nowhere", target());
  std::vector<std::chrono::milliseconds> waits;
  try {
    installer(index, &waits).install(target());
    FAIL() << "a folder that cannot be moved into place must stop the install";
  } catch (const StackFolderBusyError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("downloaded everything but could not move it into place: ", 0), 0u)
        << e.what();
  }
  std::vector<std::chrono::milliseconds> growing;
  for (int i = 1; i <= 10; ++i) growing.emplace_back(500 * i);
  EXPECT_EQ(waits, growing);
  EXPECT_TRUE(std::filesystem::exists(partial() / STAMP));  // nothing downloaded is lost

  // Whatever held it lets go during the third wait: the fourth try moves the folder into place.
  waits.clear();
  const int downloads = index.count("GET", "/files/");
  StackInstaller patient(index.sources(), platform::HttpClient(platform::HttpClientOptions{}), [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    if (waits.size() == 3) std::filesystem::remove(target());
  });
  patient.install(target());
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(growing.begin(), growing.begin() + 3));
  EXPECT_EQ(index.count("GET", "/files/"), downloads);
  EXPECT_TRUE(patient.is_installed(target()));
  EXPECT_FALSE(std::filesystem::exists(partial()));
}

TEST_F(StackInstall, StackFolderWithoutPartialIsResumedInPlace) {
  std::filesystem::create_directories(target());
  write_file_atomic(target() / DONE, record_text({"rtmlib==0.0.16"}));
  write_file_atomic(target() / "kept.txt", "k");
  installer(index).install(target());
  EXPECT_EQ(index.count("GET", "/files/rtmlib"), 0);
  EXPECT_EQ(TempDir::read(target() / "kept.txt"), "k");
}

TEST_F(StackInstall, AddFetchesOnlyWhatTheStampLacks) {
  const auto inst = installer(index);
  // Without a stamp there is nothing to add to: no request at all.
  inst.add_missing(target());
  EXPECT_TRUE(index.requests().empty());

  std::vector<std::string> older = all_pins();
  older.pop_back();  // TensorRT joined the pinned list later
  std::filesystem::create_directories(target());
  write_file_atomic(target() / STAMP, stamp_text(older, "cp311", "plat"));
  EXPECT_FALSE(inst.is_installed(target()));
  ASSERT_EQ(inst.missing_packages(target()).size(), 1u);

  std::vector<std::tuple<std::string, int, int>> seen;
  inst.add_missing(target(), [&](const std::string& l, int i, int n) { seen.emplace_back(l, i, n); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_tuple(std::string("tensorrt-cu12-libs 10.16.1.11"), 1, 1));
  EXPECT_EQ(TempDir::read(target() / "tensorrt-cu12-libs/10.16.1.11.txt"), "tensorrt-cu12-libs==10.16.1.11");
  std::vector<std::string> sorted = all_pins();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(TempDir::read(target() / STAMP), stamp_text(sorted, "cp311", "plat"));  // other members kept
  EXPECT_TRUE(inst.is_installed(target()));
  EXPECT_FALSE(std::filesystem::exists(partial()));
  EXPECT_EQ(index.count("GET", "/pypi/"), 0);
}

TEST_F(StackInstall, UnreadableStampOrRecordIsAnError) {
  const auto inst = installer(index);
  std::filesystem::create_directories(target());
  write_file_atomic(target() / STAMP, "{not json");
  EXPECT_THROW(inst.missing_packages(target()), ValueError);
  EXPECT_THROW(inst.is_installed(target()), ValueError);
  std::filesystem::create_directories(partial());
  write_file_atomic(partial() / DONE, "[");
  EXPECT_THROW(inst.done_set(partial()), ValueError);
}

}  // namespace
}  // namespace velmora::gpu
