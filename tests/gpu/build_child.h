#pragma once
// The TensorRT engine-build child the tests start in place of the program: a shell script in
// `dir` that appends its working folder and first three arguments to "<dir>/calls", writes
// "<dir>/report" to its error stream and exits with the code in "<dir>/code" (0 when absent).
// "<dir>/mode" changes it: "wait" blocks until "<dir>/go" exists, "hang" never ends, "silent"
// writes nothing on its output stream.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/engine_build.h"
#include "support/temp_dir.h"

namespace velmora::testing {

inline std::filesystem::path write_build_child(const TempDir& dir) {
  return dir.write("child.sh",
                   "d=\"$(dirname \"$0\")\"\n"
                   "printf '%s|%s|%s|%s\\n' \"$(pwd)\" \"$1\" \"$2\" \"$3\" >> \"$d/calls\"\n"
                   "mode=\"$(cat \"$d/mode\" 2>/dev/null)\"\n"
                   "[ \"$mode\" = hang ] && exec sleep 60\n"
                   "if [ \"$mode\" = wait ]; then while [ ! -f \"$d/go\" ]; do sleep 0.01; done; fi\n"
                   "cat \"$d/report\" >&2 2>/dev/null\n"
                   "[ \"$mode\" = silent ] || echo out-stream\n"
                   "exit \"$(cat \"$d/code\" 2>/dev/null || echo 0)\"\n");
}

// The engine builder's options with that child as the program (the model path and the options
// text follow the switch), started in `working_dir`.
inline gpu::EngineBuildOptions build_child_options(const std::filesystem::path& child,
                                                   const std::filesystem::path& working_dir,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(1800)) {
  return {{"/bin/sh", child.string(), gpu::ENGINE_BUILD_SWITCH}, working_dir, limit};
}

// The lines the child appended to "<dir>/calls": "working folder|switch|model|options".
inline std::vector<std::string> build_child_calls(const TempDir& dir) {
  std::vector<std::string> out;
  std::istringstream in(TempDir::read(dir / "calls"));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace velmora::testing
