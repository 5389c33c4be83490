// Runtime activation and library set-up, provider chains and session checks, and the
// capability probe: on stack folders made in a temporary folder, with ONNX Runtime's real CPU
// build where a runtime is needed, and with a recording loader that stands for a platform with
// added library directories.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/probe.h"
#include "gpu/providers.h"
#include "gpu/runtime.h"
#include "fixed_session.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmora::gpu {
namespace {

namespace fs = std::filesystem;
using testing::FixedSession;
using testing::LogCapture;
using testing::TempDir;

// A loader with added library directories, recording what it is asked to do; PATH is its own
// variable, so tests never change this process's.
class RecordingLoader : public LibraryLoader {
 public:
  bool has_dll_directories() const override { return true; }
  void add_dll_directory(const fs::path& folder) override {
    if (refuse) throw OsError("access denied");
    registered.push_back(folder.filename() == "lib" || folder.filename() == "bin"
                             ? folder.parent_path().filename().string()
                             : folder.filename().string());
  }
  void prepend_to_path(const fs::path& folder) override { path = folder.parent_path().filename().string() + ";" + path; }
  void preload_cuda_libraries(const std::vector<fs::path>&) override { ++preloads; }
  void forget_cached_lookups() override { ++forgets; }

  bool refuse = false;
  std::vector<std::string> registered;
  std::string path = "OLD";
  int preloads = 0;
  int forgets = 0;
};

// A stack folder holding ONNX Runtime's CPU build where the downloaded GPU build would be.
void put_runtime(const fs::path& stack) {
  fs::create_directories(stack / "onnxruntime/capi");
  // A copy, not a link: the set-up resolves links to find the folder beside the runtime.
  fs::copy_file(VELMORA_ONNXRUNTIME_LIBRARY, stack / "onnxruntime/capi/libonnxruntime.so.1");
}

bool have_runtime() { return OnnxRuntime::supported() && fs::exists(VELMORA_ONNXRUNTIME_LIBRARY); }

TEST(GpuRuntime, ActivatesOnceTheStackHasLanded) {
  TempDir dir;
  auto loader = std::make_shared<RecordingLoader>();
  GpuRuntime rt(dir / "RTMW", loader);
  LogCapture logs;
  EXPECT_FALSE(rt.activate());  // no stack folder at all
  fs::create_directories(dir / "RTMW");
  EXPECT_FALSE(rt.activate());  // no onnxruntime folder in it
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(rt.search_path().empty());

  fs::create_directories(dir / "RTMW/onnxruntime");
  EXPECT_TRUE(rt.activate());
  EXPECT_TRUE(rt.activate());
  EXPECT_EQ(logs.count("RTMW stack activated from " + (dir / "RTMW").string()), 1);
  EXPECT_EQ(rt.search_path(), (std::vector<std::string>{(dir / "RTMW").string()}));
  EXPECT_EQ(loader->registered, (std::vector<std::string>{"RTMW"}));
}

TEST(GpuRuntime, RefusedStackFolderIsAnError) {
  TempDir dir;
  fs::create_directories(dir / "RTMW/onnxruntime");
  auto loader = std::make_shared<RecordingLoader>();
  loader->refuse = true;
  GpuRuntime rt(dir / "RTMW", loader);
  try {
    rt.activate();
    FAIL();
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()), "RTMW stack at " + (dir / "RTMW").string() +
                                         " could not be registered for the DLL loader: access denied");
  }
  EXPECT_FALSE(rt.activated());
}

TEST(GpuRuntime, CudaSetupRegistersNvidiaFoldersInOrderAndRepeats) {
  if (!have_runtime()) GTEST_SKIP() << "ONNX Runtime is missing: run tools/install.sh";
  TempDir dir;
  const auto stack = dir / "RTMW";
  put_runtime(stack);
  for (const char* pkg : {"cudnn", "cublas"}) fs::create_directories(stack / "nvidia" / pkg / "lib");
  auto loader = std::make_shared<RecordingLoader>();
  GpuRuntime rt(stack, loader);
  rt.setup_cuda_dlls();
  EXPECT_EQ(loader->path, "cudnn;cublas;OLD");
  rt.setup_cuda_dlls();  // a repeated call succeeds and keeps the same folders in front
  EXPECT_EQ(loader->path.substr(0, 13), "cudnn;cublas;");
  EXPECT_EQ(loader->registered, (std::vector<std::string>{"RTMW", "cublas", "cudnn", "cublas", "cudnn"}));
  EXPECT_EQ(loader->preloads, 2);
}

TEST(GpuRuntime, CudaSetupWithoutNvidiaFolderStillPreloads) {
  if (!have_runtime()) GTEST_SKIP() << "ONNX Runtime is missing: run tools/install.sh";
  TempDir dir;
  put_runtime(dir / "RTMW");
  auto loader = std::make_shared<RecordingLoader>();
  GpuRuntime rt(dir / "RTMW", loader);
  rt.setup_cuda_dlls();
  EXPECT_EQ(loader->path, "OLD");
  EXPECT_EQ(loader->preloads, 1);
}

// NVIDIA's packages unpack to nvidia/<package>/lib. After the set-up a library loaded later by
// its full path that names theirs by soname only (as ONNX Runtime's CUDA provider names cuBLAS
// and cuDNN) loads: here a chain of three whose middle one lies in a folder registered before
// the folder of the one it names. A file that will not load is named once, with the reason; a
// folder that is not one is refused; without any runtime the set-up fails at the load.
TEST(GpuRuntime, CudaSetupLoadsNvidiasLibrariesSoThatALaterLibraryFindsThemBySoname) {
  if (!have_runtime()) GTEST_SKIP() << "ONNX Runtime is missing: run tools/install.sh";
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  put_runtime(root / "RTMW");
  const fs::path middle = root / "RTMW/nvidia/a_middle/lib", base = root / "RTMW/nvidia/z_base/lib";
  for (const fs::path& f : {middle, base, root / "RTMW/nvidia/broken/lib", root / "capi"}) fs::create_directories(f);
  fs::copy_file(VELMORA_CHAIN_MIDDLE, middle / fs::path(VELMORA_CHAIN_MIDDLE).filename());
  fs::copy_file(VELMORA_CHAIN_BASE, base / fs::path(VELMORA_CHAIN_BASE).filename());
  const fs::path broken = dir.write("RTMW/nvidia/broken/lib/libbroken.so.1", "not a library");
  const fs::path provider = root / "capi" / fs::path(VELMORA_CHAIN_PROVIDER).filename();
  fs::copy_file(VELMORA_CHAIN_PROVIDER, provider);

  EXPECT_EQ(dlopen(provider.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);  // nothing it names is found yet
  EXPECT_THAT(dlerror(), ::testing::HasSubstr("libvelmora_chain_middle.so.1"));

  LogCapture logs;
  GpuRuntime rt(root / "RTMW");  // the system loader
  ASSERT_NO_THROW(rt.setup_cuda_dlls());
  void* loaded = dlopen(provider.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << dlerror();
  const auto value = reinterpret_cast<int (*)()>(dlsym(loaded, "velmora_chain_provider"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 42);
  const std::string told = "GPU library " + fs::canonical(broken).string() + " could not be loaded: ";
  EXPECT_TRUE(logs.has(told)) << logs.text();
  EXPECT_NO_THROW(rt.setup_cuda_dlls());  // repeatable, and the failure is told once
  EXPECT_EQ(logs.count("could not be loaded"), 1);

  try {
    system_library_loader()->add_dll_directory(root / "nothing");
    ADD_FAILURE() << "a folder that does not exist was registered";
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot register " + (root / "nothing").string() + " with the library loader: ", 0), 0u)
        << e.what();
  }
  TempDir empty;
  GpuRuntime none(empty / "RTMW");
  EXPECT_THROW(none.setup_cuda_dlls(), LibraryNotFoundError);
}

TEST(GpuRuntime, TensorrtSetupAnswersWhetherItsFolderIsThere) {
  TempDir dir;
  fs::create_directories(dir / "RTMW/onnxruntime");
  auto loader = std::make_shared<RecordingLoader>();
  GpuRuntime rt(dir / "RTMW", loader);
  rt.activate();
  LogCapture logs;
  EXPECT_FALSE(rt.setup_tensorrt_dlls());
  EXPECT_FALSE(rt.setup_tensorrt_dlls());
  // The line says what runs instead: with no runtime at all, not CUDA.
  const std::string no_trt = "INFO: TensorRT not available (no tensorrt_libs package on the library search path); ";
  EXPECT_EQ(logs.count(no_trt + "CUDA is not available either (no ONNX Runtime library on the library search path"), 2)
      << logs.text();
  if (have_runtime()) {  // a CPU build of the runtime offers no CUDA either
    put_runtime(dir / "RTMW");
    logs.clear();
    EXPECT_FALSE(rt.setup_tensorrt_dlls());
    EXPECT_EQ(logs.count(no_trt + "CUDA is not available either (this ONNX Runtime build has no CUDA execution "
                                  "provider)"), 1) << logs.text();
  }
  fs::create_directories(dir / "RTMW/tensorrt_libs");
  EXPECT_TRUE(rt.setup_tensorrt_dlls());
  EXPECT_EQ(loader->registered.back(), "tensorrt_libs");
  // The system loader registers it as well.
  GpuRuntime posix(dir / "RTMW");
  posix.activate();
  EXPECT_TRUE(posix.setup_tensorrt_dlls());
}

TEST(ProviderChains, AccelProviders) {
  TempDir dir;
  const ProviderChain cuda_cpu = {{"CUDAExecutionProvider", {}}, {"CPUExecutionProvider", {}}};
  struct Case {
    const char* name;
    Json accel;
    std::string device;
    bool trt_loadable;
    int setup_calls;
    ProviderChain expected;
  };
  const auto trt = [&](const std::string& fp16) {
    return ProviderEntry{"TensorrtExecutionProvider",
                         {{"trt_engine_cache_enable", "true"},
                          {"trt_engine_cache_path", (dir / "cache/trt").string()},
                          {"trt_timing_cache_enable", "true"},
                          {"trt_fp16_enable", fp16}}};
  };
  const Case cases[] = {
      {"cpu device", Json{{"tensorrt", true}, {"engine_cache", "cache/cpu"}}, "cpu", true, 0,
       {{"CPUExecutionProvider", {}}}},
      {"cuda, empty accel", Json::object(), "cuda", true, 0, cuda_cpu},
      {"tensorrt asked, not loadable", Json{{"tensorrt", true}}, "cuda", false, 1, cuda_cpu},
      {"tensorrt, fp16 absent", Json{{"tensorrt", true}, {"engine_cache", "cache/trt"}}, "cuda", true, 1,
       {trt("true"), cuda_cpu[0], cuda_cpu[1]}},
      {"tensorrt, fp16 off", Json{{"tensorrt", true}, {"engine_cache", "cache/trt"}, {"fp16", false}}, "cuda", true, 1,
       {trt("false"), cuda_cpu[0], cuda_cpu[1]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const auto chain = accel_providers(c.accel, c.device, dir.path(), [&] {
      ++calls;
      return c.trt_loadable;
    });
    EXPECT_EQ(chain, c.expected);
    EXPECT_EQ(calls, c.setup_calls);
  }
  EXPECT_FALSE(fs::exists(dir / "cache/cpu"));
  EXPECT_TRUE(fs::is_directory(dir / "cache/trt"));
  EXPECT_THROW(accel_providers(Json{{"tensorrt", true}}, "cuda", dir.path(), [] { return true; }), ConfigError);
}

TEST(ProviderChains, DetectorChainExcludesPostProcessingFromTensorrt) {
  const ProviderChain chain = {{"TensorrtExecutionProvider", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
                               {"CUDAExecutionProvider", {}},
                               {"CPUExecutionProvider", {}}};
  const auto det = detector_providers(chain);
  ASSERT_EQ(det[0].options.size(), 5u);
  EXPECT_EQ(det[0].options.back(), std::make_pair(std::string("trt_op_types_to_exclude"), std::string(DETECTOR_TRT_EXCLUDE)));
  EXPECT_EQ(chain[0].options.size(), 4u);
  EXPECT_EQ(std::vector(det.begin() + 1, det.end()), std::vector(chain.begin() + 1, chain.end()));
  const ProviderChain plain = {{"TensorrtExecutionProvider", {}}, {"CPUExecutionProvider", {}}};
  EXPECT_EQ(detector_providers(plain), plain);
}

TEST(SessionChecks, RefuseSessionsOffCuda) {
  FixedSession cpu({"CPUExecutionProvider"});
  FixedSession trt({"TensorrtExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"});
  ModelTool det{"det.onnx", std::make_unique<FixedSession>(std::vector<std::string>{"CPUExecutionProvider"})};
  ModelTool pose{"pose.onnx", std::make_unique<FixedSession>(std::vector<std::string>{"CUDAExecutionProvider"})};

  try {
    assert_sessions_cuda({.session = &cpu}, "RVM");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "RVM.session is NOT on CUDA (active providers: ['CPUExecutionProvider']). Silent CPU fallback -- refusing to run.");
  }
  try {
    assert_sessions_cuda({.det_model = &det, .pose_model = &pose}, "RTMW");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("RTMW.det_model is NOT on CUDA"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(assert_sessions_cuda({.session = &trt, .pose_model = &pose}, "RTMW"));
  const auto map = session_providers({.session = &trt, .pose_model = &pose}, "x");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].first, "session");
  EXPECT_EQ(map[1].first, "pose_model");

  const std::string none = "RTMW: no ONNX sessions found to check -- rtmlib internals have changed; stop and report "
                           "before trusting any result";
  for (auto* fn : {+[](const SolutionView& s) { session_providers(s, "RTMW"); },
                   +[](const SolutionView& s) { assert_sessions_cuda(s, "RTMW"); }}) {
    try {
      ModelTool empty;
      fn({.model = &empty});
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), none);
    }
  }
}

TEST(CapabilityProbe, OnThisMachineTheGpuBackendIsNotAvailable) {
  TempDir dir;
  {
    GpuRuntime rt(dir / "RTMW");
    CapabilityProbe p(rt);
    EXPECT_EQ(p.probe(), (ProbeAnswer{false, "onnxruntime is not installed (library not found)"}));
  }
  {
    GpuRuntime rt(dir / "RTMW");
    CapabilityProbe p(rt, [] { throw LibraryNotFoundError("no runner"); });
    EXPECT_EQ(p.probe(), (ProbeAnswer{false, "rtmlib is not installed (library not found)"}));
  }
  if (!have_runtime()) GTEST_SKIP() << "ONNX Runtime is missing: run tools/install.sh";
  // The CPU build on the search path: there, but without CUDA.
  GpuRuntime rt(dir / "RTMW", system_library_loader(), {fs::path(VELMORA_ONNXRUNTIME_LIBRARY).parent_path()});
  int runner_loads = 0;
  CapabilityProbe p(rt, [&] { ++runner_loads; });
  const ProbeAnswer want{false, "no CUDA execution provider in this onnxruntime build (a CPU fallback would run ~20x slower)"};
  EXPECT_EQ(p.probe(), want);
  EXPECT_EQ(p.probe(), want);
  EXPECT_EQ(runner_loads, 1);  // cached
  p.forget_probe();
  EXPECT_EQ(p.probe(), want);
  EXPECT_EQ(runner_loads, 2);
}

TEST(CapabilityProbe, TensorrtAnswerIsCachedUntilForgotten) {
  TempDir dir;
  fs::create_directories(dir / "RTMW/onnxruntime");
  auto loader = std::make_shared<RecordingLoader>();
  GpuRuntime rt(dir / "RTMW", loader);
  CapabilityProbe p(rt);
  LogCapture logs;
  EXPECT_FALSE(p.tensorrt_present());
  EXPECT_FALSE(p.tensorrt_present());
  EXPECT_EQ(logs.count("TensorRT not available"), 1);
  fs::create_directories(dir / "RTMW/tensorrt_libs");
  EXPECT_FALSE(p.tensorrt_present());
  p.forget_probe();
  EXPECT_EQ(loader->forgets, 1);
  EXPECT_TRUE(p.tensorrt_present());
}

TEST(CapabilityProbe, GpuNameIsTheFirstCardOrUnknown) {
  TempDir dir;
  const auto two = dir.write("smi-two", "#!/bin/sh\nprintf '  NVIDIA RTX A4000\\nNVIDIA T4\\n'\n");
  const auto fails = dir.write("smi-fails", "#!/bin/sh\necho 'NVIDIA-SMI has failed'\nexit 9\n");
  const auto empty = dir.write("smi-empty", "#!/bin/sh\necho '   '\n");
  for (const auto& f : {two, fails, empty}) fs::permissions(f, fs::perms::owner_all);
  GpuRuntime rt(dir / "RTMW");
  EXPECT_EQ(CapabilityProbe(rt, {}, {two.string()}).gpu_name(), "NVIDIA RTX A4000");
  EXPECT_EQ(CapabilityProbe(rt, {}, {fails.string()}).gpu_name(), "unknown");
  EXPECT_EQ(CapabilityProbe(rt, {}, {empty.string()}).gpu_name(), "unknown");
  EXPECT_EQ(CapabilityProbe(rt, {}, {(dir / "missing").string()}).gpu_name(), "unknown");
}

TEST(LibrariesPresent, OnlyAGpuBuildCounts) {
  TempDir dir;
  GpuRuntime none(dir / "RTMW");
  EXPECT_FALSE(libraries_present(none));
  if (!have_runtime()) GTEST_SKIP() << "ONNX Runtime is missing: run tools/install.sh";
  // A CPU build on the search path must not keep the download from fetching the GPU build.
  GpuRuntime cpu(dir / "RTMW", system_library_loader(), {fs::path(VELMORA_ONNXRUNTIME_LIBRARY).parent_path()});
  EXPECT_FALSE(libraries_present(cpu));
  // A runtime that is there but will not load is an error, and logged.
  dir.write("broken/libonnxruntime.so.1", "junk");
  GpuRuntime broken(dir / "RTMW", system_library_loader(), {dir / "broken"});
  LogCapture logs;
  EXPECT_THROW(libraries_present(broken), OsError);
  EXPECT_EQ(logs.count("ERROR: RTMW libraries are present but will not import: "), 1);
}

}  // namespace
}  // namespace velmora::gpu
