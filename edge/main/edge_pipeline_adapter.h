#pragma once
// The real frame pipeline's seams, as every pipeline of the program gets them.
#include "main/gpu_wiring.h"
#include "pipeline/pipeline_deps.h"
#include "settings/config.h"

namespace velmora::server {

// The default seams with the whole-body GPU backend on `gpu` (the process's one GPU runtime in
// the program): its set-up (the downloaded stack's folders, then ONNX Runtime), its model runner
// on the runtime's sessions with the model files fetched off the body thread, the accelerated
// chain and the engine builder, the matting model (set up the same way) and its download over
// the HTTP client; `cancel_downloads` ends every one of those downloads at once. `cfg` and `gpu`
// must outlive the seams.
pipeline::PipelineDeps edge_pipeline_deps(const settings::EdgeConfig& cfg, GpuWiring& gpu);

}  // namespace velmora::server
