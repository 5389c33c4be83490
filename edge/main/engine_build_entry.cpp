#include <iostream>

#include "core/paths.h"
#include "gpu/engine_build.h"
#include "gpu/runtime.h"
#include "main/entries.h"

namespace velmora::launcher {

// The TensorRT engine-build child: the downloaded stack first on the search path, then the
// development copy of ONNX Runtime the install script puts under third_party/ (a CPU build, on
// which the tool answers that the session did not come up on TensorRT).
int engine_build_main(const std::vector<std::string>& args) {
  const InstallPaths& paths = install_paths();
  gpu::GpuRuntime runtime(paths.rtmw_packages, gpu::system_library_loader(),
                          {paths.project_root / "third_party" / "onnxruntime" / "lib"});
  return gpu::run_engine_build_tool(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()),
                                    runtime, std::cerr);
}

}  // namespace velmora::launcher
