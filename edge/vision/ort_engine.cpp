/*
 * Runs part of a TFLite model as an ONNX Runtime session that is built in memory rather than
 * loaded from a model file. The constructor turns the chosen operators into an OnnxGraph with
 * convert_to_onnx, and Session::open rebuilds that graph piece by piece through the runtime's
 * model editor API. Sessions are shared between OrtGraphRuntime objects, while the tensors wrapped
 * around the caller's buffers belong to one object. bind() therefore has to come before invoke(),
 * which reads and writes those buffers directly. When the C API header is not available, the
 * constructor throws and the rest is stubs.
 */
#include "vision/ort_engine.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "core/errors.h"
#include "vision/model_cpu.h"
#include "vision/onnx_graph.h"

#if VELMORA_HAVE_ONNXRUNTIME_HEADER
#include <onnxruntime_c_api.h>
#endif

namespace velmora::vision {

#if VELMORA_HAVE_ONNXRUNTIME_HEADER

namespace {

// The runtime's intra-op workers, started by us so that their CPU time is counted as model
// time (model_cpu.h): they do nothing but the sessions' work and sleep between runs.
struct Worker {
  std::thread thread;
};

// Called by the runtime for a pool thread it wants; `work` is that thread's whole life and returns
// when the pool shuts down. The counting object sits inside the lambda so that it is created on
// the new thread and lasts exactly as long as the work. The Worker is handed out as an opaque
// handle and belongs to the runtime until join_worker gets it back.
OrtCustomThreadHandle start_worker(void*, OrtThreadWorkerFn work, void* param) {
  try {
    auto* w = new Worker;
    w->thread = std::thread([work, param] {
      const ModelWorkerThread counted;
      work(param);
    });
    // Named here rather than by the thread itself, so that it bears its name from the moment
    // the session has it, not only once the thread has first been scheduled.
    pthread_setname_np(w->thread.native_handle(), "ort-intra-op");
    return reinterpret_cast<OrtCustomThreadHandle>(w);
  } catch (...) {
    // An exception must not travel through the runtime's C interface, so a failure becomes a null
    // handle.
    return nullptr;  // the runtime reports that it could not start its threads
  }
}

void join_worker(OrtCustomThreadHandle handle) {
  // The handle type points to const, so the const has to be cast away before the pointer can
  // become the Worker that start_worker allocated.
  auto* w = reinterpret_cast<Worker*>(const_cast<OrtCustomHandleType*>(handle));
  // Join before delete: destroying a std::thread that is still joinable ends the process.
  w->thread.join();
  delete w;
}

// Frees a runtime object when the scope ends unless it was handed over (release()).
template <class T>
class Owned {
 public:
  Owned(T* p, void (*release)(T*)) : p_(p), release_(release) {}
  ~Owned() {
    if (p_) release_(p_);
  }
  // A copy would release the same object twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* get() const { return p_; }
  // Gives the pointer up and leaves null behind, so the destructor then does nothing. Call it only
  // after the runtime has accepted ownership; earlier, a throwing check() would leak the object.
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_;
  void (*release_)(T*);
};

}  // namespace

// One built session with what it needs to stay usable: the library whose function table it calls
// and the model whose name goes into error messages. Runtimes that share it reach it through a
// const reference after open(), and keep their own tensors in Bound.
struct OrtGraphRuntime::Session {
  std::shared_ptr<OrtLibrary> lib;
  std::shared_ptr<const TfliteModel> model;
  ::OrtSession* session = nullptr;
  std::vector<OnnxValue> inputs, outputs;
  std::vector<const char*> input_names, output_names;

  ~Session() {
    // Null when open() threw before the session existed. The destructor body runs before the
    // members go, so `lib` is still there for this call.
    if (session) lib->api().ReleaseSession(session);
  }

  const OrtApi& api() const { return lib->api(); }
  // Turns a runtime status into an exception; an empty message means success. `what` is worded to
  // fit the sentence, as in "refuses a constant of <model>".
  void check(OrtStatus* st, const std::string& what) const {
    if (const std::string msg = lib->message(st); !msg.empty())
      throw OsError("ONNX Runtime refuses " + what + " of " + model->name() + ": " + msg);
  }

  // Describes a float32 graph input or output. The shape and type objects remain ours after the
  // calls that read them, hence the two guards, while the returned value info is the caller's to
  // hand over or release.
  OrtValueInfo* value_info(const OnnxValue& v) const {
    const OrtModelEditorApi* ed = api().GetModelEditorApi();
    OrtTensorTypeAndShapeInfo* shape = nullptr;
    check(api().CreateTensorTypeAndShapeInfo(&shape), "a tensor type");
    Owned<OrtTensorTypeAndShapeInfo> shape_guard(shape, api().ReleaseTensorTypeAndShapeInfo);
    check(api().SetTensorElementType(shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT), "a tensor type");
    check(api().SetDimensions(shape, v.shape.data(), v.shape.size()), "a tensor shape");
    OrtTypeInfo* type = nullptr;
    check(ed->CreateTensorTypeInfo(shape, &type), "a tensor type");
    Owned<OrtTypeInfo> type_guard(type, api().ReleaseTypeInfo);
    OrtValueInfo* info = nullptr;
    check(ed->CreateValueInfo(v.name.c_str(), type, &info), "graph value '" + v.name + "'");
    return info;
  }

  void set_values(OrtGraph* graph, const std::vector<OnnxValue>& values, bool inputs) const {
    const OrtModelEditorApi* ed = api().GetModelEditorApi();
    std::vector<OrtValueInfo*> infos;
    try {
      for (const auto& v : values) infos.push_back(value_info(v));
      // On success the graph owns the infos, so they are released only in the catch block below.
      // That block also covers a value_info() that fails halfway through the list.
      check(inputs ? ed->SetGraphInputs(graph, infos.data(), infos.size())
                   : ed->SetGraphOutputs(graph, infos.data(), infos.size()),
            inputs ? "the graph inputs" : "the graph outputs");
    } catch (...) {
      for (OrtValueInfo* i : infos) api().ReleaseValueInfo(i);  // not handed over
      throw;
    }
  }

  // Copies the constant into the runtime's own tensor and frees ours at once, so a model's
  // weights are held twice at most while its session is built, not three times.
  void add_initializer(OrtGraph* graph, OnnxInitializer& init) const {
    OrtAllocator* alloc = nullptr;
    check(api().GetAllocatorWithDefaultOptions(&alloc), "the allocator");
    OrtValue* value = nullptr;
    const auto type = init.is_int64 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    // The runtime sizes this tensor from the shape, while the copy below is sized from our vector,
    // so both must describe the same number of elements. An empty shape is a scalar of one value,
    // as the converter uses for Clip bounds.
    check(api().CreateTensorAsOrtValue(alloc, init.shape.data(), init.shape.size(), type, &value), "a constant");
    Owned<OrtValue> guard(value, api().ReleaseValue);
    void* data = nullptr;
    check(api().GetTensorMutableData(value, &data), "a constant");
    if (init.is_int64) {
      std::memcpy(data, init.int64s.data(), init.int64s.size() * sizeof(std::int64_t));
    } else {
      std::memcpy(data, init.floats.data(), init.floats.size() * sizeof(float));
    }
    // Swapping with an empty vector returns the memory; clear() would keep the capacity allocated.
    std::vector<float>().swap(init.floats);
    std::vector<std::int64_t>().swap(init.int64s);
    check(api().GetModelEditorApi()->AddInitializerToGraph(graph, init.name.c_str(), value, false),
          "constant " + init.name);
    // The graph owns the tensor once it has been added.
    guard.release();
  }

  void add_node(OrtGraph* graph, const OnnxNode& n, std::size_t index) const {
    std::vector<OrtOpAttr*> attrs;
    // Holds `attrs` by reference, so it sees the attributes added later and releases them on every
    // way out, including a check() that throws partway. It is declared after `attrs` and thus
    // destroyed first, while the vector still exists.
    struct ReleaseAttrs {
      const OrtApi& api;
      std::vector<OrtOpAttr*>& attrs;
      ~ReleaseAttrs() {
        for (OrtOpAttr* a : attrs) api.ReleaseOpAttr(a);  // CreateNode copies them
      }
    } release{api(), attrs};
    for (const auto& a : n.attributes) {
      OrtOpAttr* attr = nullptr;
      switch (a.kind) {
        case OnnxAttribute::Kind::Int:
          // A single integer is stored as the first element of `ints`, which is why Int and Ints
          // read the same vector and differ in count and type.
          check(api().CreateOpAttr(a.name.c_str(), a.ints.data(), 1, ORT_OP_ATTR_INT, &attr), "an attribute");
          break;
        case OnnxAttribute::Kind::Ints:
          check(api().CreateOpAttr(a.name.c_str(), a.ints.data(), static_cast<int>(a.ints.size()), ORT_OP_ATTR_INTS,
                                   &attr),
                "an attribute");
          break;
        case OnnxAttribute::Kind::Float:
          check(api().CreateOpAttr(a.name.c_str(), &a.real, 1, ORT_OP_ATTR_FLOAT, &attr), "an attribute");
          break;
        case OnnxAttribute::Kind::String:
          check(api().CreateOpAttr(a.name.c_str(), a.text.data(), static_cast<int>(a.text.size()),
                                   ORT_OP_ATTR_STRING, &attr),
                "an attribute");
          break;
      }
      attrs.push_back(attr);
    }
    // These pointers borrow from the strings of `n`, which outlive the CreateNode call.
    std::vector<const char*> ins, outs;
    for (const auto& s : n.inputs) ins.push_back(s.c_str());
    for (const auto& s : n.outputs) outs.push_back(s.c_str());
    // The position in the node list makes the name unique, and an error such as "node n7 (Conv)"
    // leads back to g.nodes[7].
    const std::string node_name = "n" + std::to_string(index);
    const OrtModelEditorApi* ed = api().GetModelEditorApi();
    OrtNode* node = nullptr;
    check(ed->CreateNode(n.op_type.c_str(), "", node_name.c_str(), ins.data(), ins.size(), outs.data(), outs.size(),
                         attrs.data(), attrs.size(), &node),
          "node " + node_name + " (" + n.op_type + ")");
    Owned<OrtNode> guard(node, api().ReleaseNode);
    check(ed->AddNodeToGraph(graph, node), "node " + node_name + " (" + n.op_type + ")");
    guard.release();
  }

  // Registers, once per library, the CPU arena every model session allocates its activations
  // from (called under the session lock). One arena for all of them holds what the models need
  // at once, not the sum of each one's largest run; it grows by what a run asks for, not to the
  // next power of two.
  void share_cpu_arena() const {
    // Has no lock of its own and relies on the one the constructor holds.
    static std::set<const OrtLibrary*> registered;
    if (registered.count(lib.get())) return;
    OrtMemoryInfo* mem = nullptr;
    check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem), "the memory info");
    Owned<OrtMemoryInfo> mem_guard(mem, api().ReleaseMemoryInfo);
    const char* keys[] = {"arena_extend_strategy"};
    const std::size_t values[] = {1};  // kSameAsRequested
    OrtArenaCfg* cfg = nullptr;
    check(api().CreateArenaCfgV2(keys, values, 1, &cfg), "the arena settings");
    Owned<OrtArenaCfg> cfg_guard(cfg, api().ReleaseArenaCfg);
    check(api().CreateAndRegisterAllocator(lib->environment(), mem, cfg), "the shared arena");
    // Recorded only after registration succeeded, so that after a failure the next session tries
    // again.
    registered.insert(lib.get());
  }

  // Takes the constants out of `g` (add_initializer()).
  void open(OnnxGraph& g, int num_threads) {
    const OrtModelEditorApi* ed = api().GetModelEditorApi();
    // Checked once here; the helpers called below use the editor API without testing it again.
    if (!ed) throw OsError("ONNX Runtime at " + lib->file().string() + " has no model editor (a minimal build?)");
    OrtGraph* graph = nullptr;
    check(ed->CreateGraph(&graph), "a graph");
    Owned<OrtGraph> graph_guard(graph, api().ReleaseGraph);
    set_values(graph, g.inputs, true);
    set_values(graph, g.outputs, false);
    for (auto& init : g.initializers) add_initializer(graph, init);
    for (std::size_t i = 0; i < g.nodes.size(); ++i) add_node(graph, g.nodes[i], i);

    const char* domains[] = {""};
    const int opsets[] = {OnnxGraph::OPSET};
    OrtModel* onnx = nullptr;
    check(ed->CreateModel(domains, opsets, 1, &onnx), "a model");
    Owned<OrtModel> model_guard(onnx, api().ReleaseModel);
    check(ed->AddGraphToModel(onnx, graph), "the graph");
    // The model owns the graph from here on. The model itself is only read by
    // CreateSessionFromModel, so its guard stays armed to the end.
    graph_guard.release();

    OrtSessionOptions* opts = nullptr;
    check(api().CreateSessionOptions(&opts), "session options");
    Owned<OrtSessionOptions> opts_guard(opts, api().ReleaseSessionOptions);
    // The full level includes the blocked channel layout for which the converter shapes its
    // activations, PRelu and channel padding; a lower level would lose that gain.
    check(api().SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL), "session options");
    check(api().SetSessionExecutionMode(opts, ORT_SEQUENTIAL), "session options");
    // The thread that calls Run takes part in the work, so a count of 2 starts one worker through
    // start_worker and a count of 1 starts none.
    check(api().SetIntraOpNumThreads(opts, num_threads), "session options");
    check(api().SetInterOpNumThreads(opts, 1), "session options");
    // Workers sleep between runs: the models run side by side with the rest of the frame.
    check(api().AddSessionConfigEntry(opts, "session.intra_op.allow_spinning", "0"), "session options");
    check(api().AddSessionConfigEntry(opts, "session.inter_op.allow_spinning", "0"), "session options");
    // Must precede session creation: with use_env_allocators set, the session takes its allocator
    // from the environment, where this call puts the arena.
    share_cpu_arena();
    check(api().AddSessionConfigEntry(opts, "session.use_env_allocators", "1"), "session options");
    check(api().SessionOptionsSetCustomCreateThreadFn(opts, start_worker), "session options");
    check(api().SessionOptionsSetCustomJoinThreadFn(opts, join_worker), "session options");
    check(ed->CreateSessionFromModel(lib->environment(), onnx, opts, &session), "the graph");

    // The name arrays below point into the strings of these copies, not into `g`, which goes away
    // after construction. Changing either list later would leave those pointers dangling.
    inputs = g.inputs;
    outputs = g.outputs;
    for (const auto& v : inputs) input_names.push_back(v.name.c_str());
    for (const auto& v : outputs) output_names.push_back(v.name.c_str());
  }
};

// The tensors of one bind() call. They wrap the caller's memory, so releasing them frees the
// wrappers and not the buffers. The session is held as well because the destructor needs its
// function table.
struct OrtGraphRuntime::Bound {
  std::shared_ptr<Session> session;
  std::vector<OrtValue*> inputs, outputs;
  ~Bound() {
    for (OrtValue* v : inputs) session->api().ReleaseValue(v);
    for (OrtValue* v : outputs) session->api().ReleaseValue(v);
  }
};

namespace {

using SessionKey = std::tuple<const OrtLibrary*, const TfliteModel*, std::vector<int>, int>;

}  // namespace

// Zero and negative requests become 1. Passed on as it is, 0 would let the runtime choose its own
// thread count.
int OrtGraphRuntime::intra_op_threads(int requested) { return std::clamp(requested, 1, MAX_INTRA_OP_THREADS); }

OrtGraphRuntime::OrtGraphRuntime(std::shared_ptr<OrtLibrary> runtime, std::shared_ptr<const TfliteModel> model,
                                 const std::vector<int>& ops, const std::vector<int>& outputs, int num_threads) {
  // One session per model, outputs and thread count while any runtime holds it; built under the
  // lock, so runtimes asked for at the same moment wait for the first one's session.
  static std::mutex mu;
  // Weak pointers, so the map does not keep a session alive; the runtimes' session_ members do.
  static std::map<SessionKey, std::weak_ptr<Session>> shared;
  // Clamped before the key is made, so that requests above the maximum share one session.
  num_threads = intra_op_threads(num_threads);
  std::lock_guard lock(mu);
  // Dead entries go first because the key holds raw addresses. A live session keeps its library
  // and model alive, so their addresses cannot be reused; once it is gone they can, and a stale
  // entry could match another model.
  for (auto it = shared.begin(); it != shared.end();) it = it->second.expired() ? shared.erase(it) : std::next(it);
  // Creates an empty slot if there is none. If the conversion or open() then throws, the slot
  // stays empty, counts as expired and is erased by the next constructor.
  auto& slot = shared[SessionKey{runtime.get(), model.get(), outputs, num_threads}];
  session_ = slot.lock();
  if (!session_) {
    OnnxGraph graph = convert_to_onnx(*model, ops, outputs);
    auto s = std::make_shared<Session>();
    // The key and the conversion have already used both pointers, so they can be moved from here.
    s->lib = std::move(runtime);
    s->model = std::move(model);
    s->open(graph, num_threads);
    session_ = s;
    // Published only after open() succeeded, so no other runtime can pick up a half-built session.
    slot = s;
  }
}

OrtGraphRuntime::~OrtGraphRuntime() = default;

// Expects one buffer per graph input, then one per output, in the order of the session's lists. No
// data is copied, so the buffers must stay valid for as long as they are bound.
void OrtGraphRuntime::bind(const std::vector<float*>& buffers) {
  const Session& s = *session_;
  if (buffers.size() != s.inputs.size() + s.outputs.size()) throw ValueError("OrtGraphRuntime::bind: wrong buffer count");
  auto bound = std::make_unique<Bound>();
  bound->session = session_;
  OrtMemoryInfo* mem = nullptr;
  s.check(s.api().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &mem), "the memory info");
  Owned<OrtMemoryInfo> mem_guard(mem, s.api().ReleaseMemoryInfo);
  std::size_t b = 0;
  for (const auto* list : {&s.inputs, &s.outputs}) {
    for (const OnnxValue& v : *list) {
      std::size_t n = 1;
      for (std::int64_t d : v.shape) n *= static_cast<std::size_t>(d);
      OrtValue* value = nullptr;
      // The size is given in bytes: a shape of {1, 4, 4, 3} makes n = 48 and asks for 192 bytes.
      // The runtime cannot check the real size of the buffer.
      s.check(s.api().CreateTensorWithDataAsOrtValue(mem, buffers[b++], n * sizeof(float), v.shape.data(),
                                                     v.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value),
              "buffer of '" + v.name + "'");
      (list == &s.inputs ? bound->inputs : bound->outputs).push_back(value);
    }
  }
  // Replaces the previous binding only when every tensor has been made. If one fails, `bound`
  // releases those made so far and the old binding stays in force.
  bound_ = std::move(bound);
}

// The output tensors already exist, so the runtime writes the results straight into the bound
// buffers. Run can be called on one session from several threads, which lets runtimes share it;
// each has its own buffers.
void OrtGraphRuntime::invoke() {
  if (!bound_) throw ValueError("OrtGraphRuntime::invoke before bind");
  const Session& s = *session_;
  const std::string err = s.lib->message(s.api().Run(s.session, nullptr, s.input_names.data(), bound_->inputs.data(),
                                                     bound_->inputs.size(), s.output_names.data(),
                                                     s.output_names.size(), bound_->outputs.data()));
  if (!err.empty()) throw OsError("ONNX Runtime failed to run " + s.model->name() + ": " + err);
}

#else  // built without the C API header

struct OrtGraphRuntime::Session {};
struct OrtGraphRuntime::Bound {};

OrtGraphRuntime::OrtGraphRuntime(std::shared_ptr<OrtLibrary>, std::shared_ptr<const TfliteModel>,
                                 const std::vector<int>&, const std::vector<int>&, int) {
  throw OsError("this build has no ONNX Runtime C API header");
}
OrtGraphRuntime::~OrtGraphRuntime() = default;
// Never reached, since the constructor above always throws and no object comes into being.
void OrtGraphRuntime::bind(const std::vector<float*>&) {}
void OrtGraphRuntime::invoke() {}

#endif

}  // namespace velmora::vision
