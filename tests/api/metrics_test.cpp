// The /proc and /sys readers, the CPU and GPU load records and the test-run sampler on fixture
// trees, and the bench test routes on the real server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "api/bench_rtmw.h"
#include "api/system_metrics.h"
#include "core/printed.h"

namespace velmora::api::testing {
namespace {
namespace fs = std::filesystem;

// A machine's /proc and /sys as files: the target mini PC (k10temp, one amdgpu card).
struct SysTree {
  TempDir dir;
  SystemRoots roots{dir.path() / "proc", dir.path() / "sys"};
  SysTree() {
    stat(1000, 500, 10);
    dir.write("sys/class/hwmon/hwmon3/name", "k10temp\n");
    dir.write("sys/class/hwmon/hwmon3/temp1_label", "Tctl\n");
    dir.write("sys/class/hwmon/hwmon3/temp1_input", "45500\n");
    dir.write("sys/class/drm/card0/device/vendor", "0x1002\n");  // no gpu_busy_percent: skipped
    dir.write("sys/class/drm/card1/device/gpu_busy_percent", "37\n");
    dir.write("sys/class/drm/card1/device/hwmon/hwmon9/name", "amdgpu\n");
    dir.write("sys/class/drm/card1/device/hwmon/hwmon9/temp1_label", "edge\n");
    dir.write("sys/class/drm/card1/device/hwmon/hwmon9/temp1_input", "51000\n");
    dir.write("sys/class/drm/card1/device/hwmon/hwmon9/power1_average", "15250000\n");
  }
  // The aggregate line (user, nice, system, idle, iowait, ...) and this process's utime.
  void stat(std::int64_t busy, std::int64_t idle, std::int64_t self_ticks) const {
    dir.write("proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                               " 0 0 0 0 0 0\ncpu0 1 2 3 4 5\n");
    dir.write("proc/self/stat", "4242 (my (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 " +
                                    std::to_string(self_ticks) + " 0 0 0 20 0 1 0 100 1000 200");
  }
};

TEST(ProcReaders, ParseTheCountersAndReportEachKindOfFault) {
  TempDir d;
  d.write("stat", "cpu  4705 356 584 3699 23 23 0 0 0 0\ncpu0 1 1 1 1 1\n");
  EXPECT_EQ(cpu_jiffies(d / "stat"), (std::pair<std::int64_t, std::int64_t>{9390, 3722}));
  d.write("self", "1 (a) b) (c) S 1 1 1 0 -1 0 0 0 0 0 57 12 0 0");
  EXPECT_EQ(self_jiffies(d / "self"), 69);
  struct Case {
    const char* name;
    std::string text;
    bool self;
    std::string kind;
  };
  const Case cases[] = {
      {"too few numbers", "cpu 1 2 3 4\n", false, "IndexError: "},
      {"not a number", "cpu 1 2 x 4 5\n", false, "ValueError: "},
      {"no parenthesis", "1 a S 1 1", true, "ValueError: "},
      {"too few items", "1 (a) S 1 1", true, "IndexError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.write("f", c.text);
    try {
      if (c.self) {
        self_jiffies(d / "f");
      } else {
        cpu_jiffies(d / "f");
      }
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(failure_text(e).rfind(c.kind, 0), 0u) << failure_text(e);
    }
  }
  try {
    cpu_jiffies(d / "missing");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(failure_text(e).rfind("FileNotFoundError: [Errno 2]", 0), 0u) << failure_text(e);
  }
}

TEST(CpuLoad, MeasuresSinceThePreviousGoodReading) {
  SysTree t;
  double now = 100.0;
  CpuLoadReader cpu(t.roots, [&now] { return now; }, 8);
  Json r = cpu.read();
  EXPECT_EQ(r, Json({{"busy_pct", nullptr}, {"process_pct", nullptr}, {"ncpu", 8}, {"interval_s", nullptr}}));
  // One of eight cores busy for a second (100 ticks each), this process using one core.
  t.stat(1000 + 100, 500 + 700, 10 + 100);
  now = 101.0;
  r = cpu.read();
  EXPECT_EQ(r["busy_pct"], 12.5);
  EXPECT_EQ(r["process_pct"], 12.5);
  EXPECT_EQ(r["interval_s"], 1.0);
  EXPECT_FALSE(r.contains("error"));
  now = 101.5;
  r = cpu.read();  // nothing moved
  EXPECT_EQ(r["error"], "the CPU counters did not advance between polls");
  EXPECT_EQ(r["interval_s"], 0.5);
  fs::remove(t.dir / "proc/stat");
  now = 102.0;
  r = cpu.read();
  EXPECT_EQ(r["error"].get<std::string>().rfind("FileNotFoundError: ", 0), 0u);
  EXPECT_EQ(r["busy_pct"], nullptr);
  t.stat(1000 + 100 + 800, 500 + 700, 110);  // every core busy since the last good reading
  now = 103.5;
  r = cpu.read();
  EXPECT_EQ(r["busy_pct"], 100.0);
  EXPECT_EQ(r["interval_s"], 2.0);  // spans the failed call
}

TEST(SensorDiscovery, FindsSensorsByNameAndListsEverythingMissing) {
  SysTree t;
  // A second k10temp folder earlier in plain text order wins; the card without the busy file
  // is skipped.
  t.dir.write("sys/class/hwmon/hwmon10/name", "k10temp");
  t.dir.write("sys/class/hwmon/hwmon10/temp2_label", "Tccd1");
  t.dir.write("sys/class/hwmon/hwmon10/temp3_label", "Tctl");
  const SensorPaths s = discover_sensors(t.roots);
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].first, "cpu_stat");
  EXPECT_EQ(s[2], (std::pair<std::string, fs::path>{"cpu_temp", t.roots.sys / "class/hwmon/hwmon10/temp3_input"}));
  EXPECT_EQ(s[3].second, t.roots.sys / "class/drm/card1/device/gpu_busy_percent");
  EXPECT_EQ(s[4].second, t.roots.sys / "class/drm/card1/device/hwmon/hwmon9/temp1_input");
  EXPECT_EQ(s[5].first, "gpu_power");

  // Labels exist but none is Tctl: no fallback to temp1_input.
  t.dir.write("sys/class/hwmon/hwmon10/temp3_label", "Tdie");
  t.dir.write("sys/class/hwmon/hwmon10/temp1_input", "1");
  fs::remove(t.dir / "sys/class/drm/card1/device/hwmon/hwmon9/temp1_label");
  t.dir.write("sys/class/drm/card1/device/hwmon/hwmon9/temp2_label", "junction");
  try {
    discover_sensors(t.roots);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "System metrics unavailable \xE2\x80\x94 missing sensors: Tctl temp input under " +
                                         (t.roots.sys / "class/hwmon/hwmon10").string() + "; edge temp input under " +
                                         (t.roots.sys / "class/drm/card1/device/hwmon/hwmon9").string());
  }
  // A chip without labels falls back to temp1_input.
  EXPECT_EQ(temp_input_by_label(t.roots.sys / "class/hwmon/hwmon3", "anything"), std::nullopt);  // it has a label
  t.dir.write("sys/chip/temp1_input", "1");
  EXPECT_EQ(temp_input_by_label(t.dir / "sys/chip", "Tctl"), t.dir / "sys/chip/temp1_input");

  TempDir empty;
  try {
    discover_sensors(SystemRoots{empty / "proc", empty / "sys"});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "System metrics unavailable \xE2\x80\x94 missing sensors: /proc/stat (CPU load); hwmon named 'k10temp' "
              "(CPU temperature); drm card device with gpu_busy_percent (GPU load)");
  }
}

TEST(GpuLoad, ReadsTheAmdgpuFilesOfTheFirstCardThatPublishesThem) {
  const Json none = nullptr;
  const auto record = [&](Json busy, Json temp, Json power) {
    return Json{{"name", none},   {"busy_pct", busy}, {"mem_busy_pct", none}, {"mem_used_mb", none},
                {"mem_total_mb", none}, {"temp_c", temp}, {"power_w", power},   {"source", "amdgpu sysfs"}};
  };
  struct Case {
    const char* name;
    std::function<void(SysTree&)> change;
    Json expected;
    std::string error_begins;  // empty: no error
  };
  const std::string hw = "sys/class/drm/card1/device/hwmon/hwmon9/";
  const std::vector<Case> cases = {
      {"the target machine", [](SysTree&) {}, record(37.0, 51.0, 15.25), ""},
      {"millidegrees and microwatts rounded", [&](SysTree& t) {
         t.dir.write(hw + "temp1_input", "45500\n");
         t.dir.write(hw + "power1_average", "15254999\n");
       }, record(37.0, 45.5, 15.25), ""},
      {"card10 is tried before card2", [](SysTree& t) {
         t.dir.write("sys/class/drm/card10/device/gpu_busy_percent", "5\n");
         t.dir.write("sys/class/drm/card2/device/gpu_busy_percent", "99\n");
       }, record(37.0, 51.0, 15.25), ""},
      {"a card without an amdgpu hwmon", [&](SysTree& t) { t.dir.write(hw + "name", "nvme\n"); },
       record(37.0, none, none), ""},
      {"no edge temperature and no power", [&](SysTree& t) {
         t.dir.write(hw + "temp1_label", "junction\n");
         fs::remove(t.dir / (hw + "power1_average"));
       }, record(37.0, none, none), ""},
      {"a temperature that is no number", [&](SysTree& t) { t.dir.write(hw + "temp1_input", "hot\n"); },
       record(37.0, none, none), "ValueError: invalid literal for int() with base 10: 'hot'"},
      {"a busy file that cannot be read", [](SysTree& t) {
         const fs::path busy = t.dir / "sys/class/drm/card1/device/gpu_busy_percent";
         fs::remove(busy);
         fs::create_symlink(t.dir / "gone", busy);  // listed, but opening it fails
       }, record(none, none, none), "FileNotFoundError: [Errno 2] No such file or directory"},
      {"no card publishes the busy file", [](SysTree& t) { fs::remove_all(t.dir / "sys/class/drm/card1"); },
       record(none, none, none), "no drm card publishes gpu_busy_percent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SysTree t;
    c.change(t);
    Json r = gpu_load(t.roots);
    if (c.error_begins.empty()) {
      EXPECT_FALSE(r.contains("error")) << r;
    } else {
      ASSERT_TRUE(r.contains("error")) << r;
      EXPECT_EQ(r["error"].get<std::string>().rfind(c.error_begins, 0), 0u) << r["error"];
      r.erase("error");
    }
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(r["busy_pct"].is_number_float() || r["busy_pct"].is_null(), true);  // 37 reads as 37.0
  }
}

TEST(Sampler, SamplesUntilItsDeadlineAndRecordsFailedReadings) {
  SysTree t;
  t.dir.write("sys/class/drm/card1/device/gpu_busy_percent", "busy");  // not a number
  SystemMetricsSampler sampler(0.01, 0.08, t.roots);
  EXPECT_EQ(sampler.collect()["sample_count"], 0);  // never started
  sampler.start();
  {
    // A run far from its deadline: a second start is refused while it goes on.
    SystemMetricsSampler lasting(0.01, 600.0, t.roots);
    lasting.start();
    try {
      lasting.start();
      ADD_FAILURE() << "a second start while running must throw";
    } catch (const OsError& e) {
      EXPECT_STREQ(e.what(), "System metrics sampler already running");
    }
  }
  ASSERT_TRUE(eventually([&] { return !sampler.running(); }));
  const Json report = sampler.collect();
  ASSERT_GE(report["sample_count"].get<int>(), 1);
  const Json s = report["samples"][0];
  EXPECT_GT(s["t_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(s["cpu_busy_pct"], nullptr);  // the counters did not move: no value, no error for it
  EXPECT_EQ(s["cpu_temp_c"], 45.5);
  EXPECT_EQ(s["gpu_busy_pct"], nullptr);
  EXPECT_EQ(s["gpu_temp_c"], nullptr);  // skipped after the failed reading
  EXPECT_EQ(s["error"].get<std::string>().rfind("ValueError: ", 0), 0u);
  EXPECT_EQ(report["summary"]["error_count"], report["sample_count"]);
  EXPECT_EQ(report["summary"]["gpu_busy_pct"], nullptr);
  EXPECT_EQ(report["summary"]["cpu_temp_c"], Json({{"mean", 45.5}, {"max", 45.5}, {"min", 45.5}}));
  EXPECT_EQ(sampler.collect()["samples"], report["samples"]);  // collect keeps the samples

  TempDir empty;
  SystemMetricsSampler none(1.0, 40.0, SystemRoots{empty / "proc", empty / "sys"});
  EXPECT_THROW(none.start(), ValueError);
  EXPECT_FALSE(none.running());
}

TEST(Sampler, SummaryRoundsToOnePlaceAndKeepsIntegers) {
  std::vector<Json> samples = {Json{{"gpu_busy_pct", 10}, {"gpu_power_w", 12.34}},
                               Json{{"gpu_busy_pct", 20}, {"gpu_power_w", 12.58}, {"error", "OSError: x"}}};
  const Json s = summarize(samples);
  EXPECT_EQ(s["gpu_busy_pct"].dump(), R"({"mean":15.0,"max":20,"min":10})");
  EXPECT_EQ(s["gpu_power_w"], Json({{"mean", 12.5}, {"max", 12.6}, {"min", 12.3}}));
  EXPECT_EQ(s["cpu_temp_c"], nullptr);
  EXPECT_EQ(s["error_count"], 1);
  EXPECT_EQ(s["first_error"], "OSError: x");
}

// True when a thread of this process waits in a read from a pipe.
bool a_thread_reads_a_pipe() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    std::getline(wchan, where);
    if (where.find("pipe_read") != std::string::npos) return true;  // "pipe_read", "anon_pipe_read"
  }
  return false;
}

// A reading that hangs (a sensor file that never answers: here a FIFO whose writer sends
// nothing) holds the end of a run for at most the interval plus 2 s; the thread, let go,
// finishes into its own run only, also after the sampler itself is gone.
TEST(Sampler, CollectWaitsForAHangingReadingOnlyUpToItsBound) {
  SysTree t;
  const fs::path temp = t.dir / "sys/class/hwmon/hwmon3/temp1_input";
  fs::remove(temp);
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  const int writer = ::open(temp.c_str(), O_RDWR);  // a writer that sends nothing yet
  ASSERT_GE(writer, 0);
  const auto release = [&] {
    ASSERT_EQ(::write(writer, "45500\n", 6), 6);
    ::close(writer);
  };
  std::future<Json> report;
  {
    SystemMetricsSampler sampler(0.05, 40.0, t.roots);
    sampler.start();
    ASSERT_TRUE(eventually(a_thread_reads_a_pipe)) << "the sample never reached the hanging reading";
    report = std::async(std::launch::async, [&sampler] { return sampler.collect(); });
    const bool bounded = report.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!bounded) {
      release();  // let the reading end, so the test can finish
      report.wait();
    }
    ASSERT_TRUE(bounded) << "collect waited for the hanging reading";
    EXPECT_FALSE(sampler.running());
    EXPECT_EQ(report.get()["sample_count"], 0);  // the first sample never finished
  }
  // The sampler is gone; the reading ends now and its thread finishes on its own record.
  release();
  EXPECT_TRUE(eventually([] { return !a_thread_reads_a_pipe(); }));
}

TEST(TestFileNames, OnlyAPlainNamePartMayComeFromTheRequest) {
  EXPECT_EQ(test_file_stem(Json("cursor_speed")), "cursor_speed");
  EXPECT_EQ(test_file_stem(Json(42)), "42");
  EXPECT_EQ(test_file_stem(Json("Run-2_b")), "Run-2_b");
  EXPECT_EQ(test_file_stem(Json(-7)), "-7");
  // The time stamp follows it, so the file is never named as a Windows device ("CON_2027....json").
  EXPECT_EQ(test_file_stem(Json("CON")), "CON");
  for (const Json& bad : {Json("a/b"), Json("..\\x"), Json("c:d"), Json(""), Json(".."), Json("a\nb"), Json("q?"),
                          Json(" "), Json("run 1"), Json("\u00e9t\u00e9"), Json("a\u202eb"), Json("x.json"),
                          Json(1.5), Json(nullptr), Json(true), Json::array()}) {
    EXPECT_EQ(test_file_stem(bad), std::nullopt) << bad;
  }
}

TEST(BenchRoutes, StartSaveAndRefusals) {
  SysTree t;
  ApiServer s({}, [&](server::ServerOptions& o) { o.system_roots = t.roots; }, true);
  s.install.dir.write("data/gestures/swipe_left.json", R"({"points": [1, 2]})");
  s.install.dir.write("data/gestures/bad.json", "{not json");
  s.install.dir.write("data/gestures/gesture_actions.json", "{}");

  // Save without a start: written, with the "no samples" note.
  auto a = s.post("/api/test/save", R"({"testId": "cursor_speed", "note": "caf\u00e9", "system_metrics": 1})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const Json answer = json_of(a);
  EXPECT_EQ(answer["filename"].get<std::string>().rfind("cursor_speed_", 0), 0u);
  const std::string text = TempDir::read(answer["path"].get<std::string>());
  EXPECT_EQ(text.find("caf\xC3\xA9"), std::string::npos);  // written as an escape
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  const Json file = Json::parse(text);
  EXPECT_EQ(file.begin().key(), "testId");
  EXPECT_EQ(std::next(file.begin(), 2).key(), "system_metrics");  // replaced where it stood
  EXPECT_EQ(file["system_metrics"]["sample_count"], 0);
  EXPECT_EQ(file["system_metrics"]["error"],
            "no samples \xE2\x80\x94 /api/test/metrics/start was not called for this run");
  EXPECT_EQ(file["config_snapshot"]["camera_profile"], nullptr);
  EXPECT_EQ(file["config_snapshot"]["templates"]["swipe_left"], Json({{"points", {1, 2}}}));
  EXPECT_TRUE(file["config_snapshot"]["templates"]["bad"].contains("error"));
  EXPECT_FALSE(file["config_snapshot"]["templates"].contains("gesture_actions"));
  EXPECT_EQ(file["stroke_log"], Json::array());

  a = s.post("/api/test/save", R"({"note": 1})");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(json_of(a)["error"], "request body must include 'testId'");
  a = s.post("/api/test/save", R"({"testId": "../escape"})");
  EXPECT_EQ(a.status, 400u);
  EXPECT_FALSE(fs::exists(s.install.root / "data" / "escape"));
  const auto saved = [&] {
    return std::distance(fs::directory_iterator(s.install.root / "data" / "tests"), fs::directory_iterator());
  };
  const auto saved_before = saved();
  for (const char* id : {R"(" ")", R"("\u00e9t\u00e9")", R"("a\u202eb")"}) {
    a = s.post("/api/test/save", std::string(R"({"testId": )") + id + "}");
    EXPECT_EQ(a.status, 400u) << id;
    EXPECT_EQ(json_of(a)["error"], "testId " + printed(Json::parse(id)) +
                                       " cannot name a result file: use letters, digits, '_' or '-'");
  }
  EXPECT_EQ(saved(), saved_before) << "nothing written";

  // A start on the fixture sensors, then a save carries its samples.
  ASSERT_EQ(json_of(s.post("/api/test/metrics/start")), Json({{"ok", true}}));
  a = s.post("/api/test/metrics/start");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(json_of(a)["error"], "System metrics sampler already running");
  a = s.post("/api/test/save", R"({"testId": 7})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(json_of(a)["filename"].get<std::string>().rfind("7_", 0), 0u);
  // A page's measurements can be large: results past the small routes' 1 MiB are saved too.
  Json big{{"testId", "long_run"}, {"frames", Json::array()}};
  for (int i = 0; i < 200'000; ++i) big["frames"].push_back(Json::array({i, i * 0.5, "frame"}));
  ASSERT_GT(big.dump().size(), 3'000'000u);
  // Parsing and writing 3 MB takes a second here, and ten times that under ThreadSanitizer on a
  // loaded machine: the guard against a server that never answers allows for it.
  a = http_request(s.port(), http::verb::post, "/api/test/save", big.dump(), std::chrono::seconds(120));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(Json::parse(TempDir::read(json_of(a)["path"].get<std::string>()))["frames"], big["frames"]);
  a = s.post("/api/test/save", "not json");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(json_of(a)["ok"], false);
}

TEST(BenchRoutes, MissingSensorsFailTheStartLoudly) {
  TempDir empty;
  ApiServer s({}, [&](server::ServerOptions& o) { o.system_roots = SystemRoots{empty / "proc", empty / "sys"}; },
              true);
  const auto a = s.post("/api/test/metrics/start");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(json_of(a)["error"].get<std::string>().rfind("System metrics unavailable", 0), 0u);
}

TEST(SystemStats, CarriesTheRealCpuAndGpuRecords) {
  SysTree t;
  ApiServer s({}, [&](server::ServerOptions& o) {
    o.system_roots = t.roots;
  });
  json_of(s.get("/api/system/stats"));
  t.stat(1500, 1000, 20);
  const Json j = json_of(s.get("/api/system/stats"));
  EXPECT_EQ(j["cpu"]["busy_pct"], 50.0);
  EXPECT_EQ(j["gpu"]["busy_pct"], 37.0);
  EXPECT_EQ(j["gpu"]["temp_c"], 51.0);
  EXPECT_EQ(j["gpu"]["source"], "amdgpu sysfs");
}

// Threads of this process that bear `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    n += text == name ? 1 : 0;
  }
  return n;
}

// Ends every read waiting on the FIFO: a writer that comes and goes gives them end of file.
void release_fifo_readers(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

// A GPU counter whose read never answers (a FIFO, as an amdgpu read during a GPU hang): the
// stats requests answer within their bound saying so, all of them share the one read under
// way, the worker pool stays free for every other route, and the counters are read again once
// that read has returned.
TEST(SystemStats, AGpuCounterThatNeverAnswersHoldsNoWorker) {
  SysTree t;
  const fs::path counter = t.roots.sys / "class/drm/card1/device/gpu_busy_percent";
  fs::remove(counter);
  ASSERT_EQ(::mkfifo(counter.c_str(), 0600), 0);
  ApiServer s({}, [&](server::ServerOptions& o) {
    o.system_roots = t.roots;
    o.gpu_read_limit = std::chrono::milliseconds(300);
  });
  constexpr int REQUESTS = 24;  // three times the pool's workers
  std::vector<HttpAnswer> answers(REQUESTS);
  std::vector<std::thread> clients;
  for (int i = 0; i < REQUESTS; ++i) {
    clients.emplace_back([&, i] {
      try {
        answers[i] = http_request(s.port(), http::verb::get, "/api/system/stats", {}, std::chrono::seconds(10));
      } catch (const std::exception&) {
        answers[i].status = 0;  // no answer within 10 s
      }
    });
  }
  for (auto& c : clients) c.join();
  for (const HttpAnswer& a : answers) {
    ASSERT_EQ(a.status, 200u) << a.body;
    const Json gpu = json_of(a)["gpu"];
    EXPECT_EQ(gpu["busy_pct"], nullptr);
    EXPECT_EQ(gpu["error"].get<std::string>().rfind("TimeoutError: the GPU counters have not answered for ", 0), 0u)
        << gpu;
  }
  EXPECT_LE(threads_named("gpu-load"), 1);
  // Every worker is free: a task on the pool runs, and the camera listing answers.
  std::promise<void> ran;
  asio::post(s.ctx().pool, [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(s.get("/api/camera/detect").status, 200u);

  // The hung read returns: the next request reads the counters afresh.
  ASSERT_TRUE(eventually([&] {
    release_fifo_readers(counter);
    return threads_named("gpu-load") == 0;
  }));
  fs::remove(counter);
  t.dir.write("sys/class/drm/card1/device/gpu_busy_percent", "37\n");
  EXPECT_TRUE(eventually([&] { return json_of(s.get("/api/system/stats"))["gpu"]["busy_pct"] == 37.0; }));
}

}  // namespace
}  // namespace velmora::api::testing
