#include <iostream>

#include "core/paths.h"
#include "gpu/engine_build.h"
#include "gpu/runtime.h"
#include "main/entries.h"
#include "main/gpu_wiring.h"

namespace velmora::launcher {

// The TensorRT engine-build child: the downloaded stack first on the search path, then the CPU
// build of ONNX Runtime in the install folder (on which the tool answers that TensorRT is not
// there).
int engine_build_main(const std::vector<std::string>& args) {
  const InstallPaths& paths = install_paths();
  gpu::GpuRuntime runtime(paths.rtmw_packages, gpu::system_library_loader(), server::onnxruntime_fallback_folders(paths));
  return gpu::run_engine_build_tool(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()),
                                    runtime, std::cerr);
}

}  // namespace velmora::launcher
