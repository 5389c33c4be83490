#include "gpu/onnx_runtime.h"

#include <algorithm>
#include <mutex>

#include "core/logging.h"
#include "vision/ort_library.h"

#if VELMORA_HAVE_ONNXRUNTIME_HEADER
#include <onnxruntime_c_api.h>
#endif

namespace velmora::gpu {
namespace fs = std::filesystem;

namespace {
Logger log() {
  static Logger l = get_logger("edge.rtmw_runtime");
  return l;
}
}  // namespace

#if VELMORA_HAVE_ONNXRUNTIME_HEADER

struct OnnxRuntime::Impl {
  std::shared_ptr<vision::OrtLibrary> lib;  // the process's one load of this file, and its environment
  const OrtApi* api = nullptr;

  // Throws RuntimeError with the runtime's message for a failed call.
  void check(OrtStatus* st, const std::string& what) const {
    if (const std::string msg = lib->message(st); !msg.empty()) throw RuntimeError(what + ": " + msg);
  }
  // The message of a failed call, or "" when it succeeded.
  std::string message(OrtStatus* st) const { return lib->message(st); }
  // Turns the library's OsError into the RuntimeError that check throws, so callers of open see
  // one type for runtime failures.
  OrtEnv* environment() {
    try {
      return lib->environment();
    } catch (const OsError& e) {
      throw RuntimeError(e.what());
    }
  }
};

namespace {

// Parallel key and value arrays in the form the C API takes. The pointers borrow the entry's
// strings, so the ProviderEntry must outlive this object and stay unchanged.
struct OptionPairs {
  std::vector<const char*> keys, values;
  explicit OptionPairs(const ProviderEntry& e) {
    for (const auto& [k, v] : e.options) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
  }
};

// One loaded model. open must succeed before run is called; names, types and providers are
// gathered there once and only read afterwards.
class OnnxSession : public InferenceSession {
 public:
  OnnxSession(std::shared_ptr<OnnxRuntime> owner, OnnxRuntime::Impl* rt) : owner_(std::move(owner)), rt_(rt) {}
  ~OnnxSession() override {
    // session_ is still null when open threw before the session existed. This body runs before
    // owner_ is destroyed, so the function table is still there for the call.
    if (session_) rt_->api->ReleaseSession(session_);
  }

  void open(const fs::path& model, const ProviderChain& chain) {
    const OrtApi* api = rt_->api;
    OrtSessionOptions* opts = nullptr;
    rt_->check(api->CreateSessionOptions(&opts), "ONNX Runtime session options");
    // Frees the options on every way out, including a throw from CreateSession.
    std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> guard(opts, api->ReleaseSessionOptions);
    for (const auto& entry : chain) {
      std::string err;
      if (entry.name == "CPUExecutionProvider") {
        // Skipped wherever it stands in the chain; its name is added once, after the loop.
        continue;  // always there, always last
      } else if (entry.name == "CUDAExecutionProvider") {
        OrtCUDAProviderOptionsV2* cuda = nullptr;
        // Provider steps use message, not check: a failure becomes text in `err` and the loop goes
        // on to the next provider instead of giving up the session.
        err = rt_->message(api->CreateCUDAProviderOptions(&cuda));
        if (err.empty()) {
          OptionPairs p(entry);
          err = rt_->message(api->UpdateCUDAProviderOptions(cuda, p.keys.data(), p.values.data(), p.keys.size()));
          if (err.empty()) err = rt_->message(api->SessionOptionsAppendExecutionProvider_CUDA_V2(opts, cuda));
          // Reached whether the update and the append worked or not; only a failed create skips
          // it, as there is then nothing to release.
          api->ReleaseCUDAProviderOptions(cuda);
        }
      } else if (entry.name == "TensorrtExecutionProvider") {
        OrtTensorRTProviderOptionsV2* trt = nullptr;
        err = rt_->message(api->CreateTensorRTProviderOptions(&trt));
        if (err.empty()) {
          OptionPairs p(entry);
          // The entry's options are passed on as text; if the runtime rejects them, the append is
          // skipped and TensorRT is left out.
          err = rt_->message(api->UpdateTensorRTProviderOptions(trt, p.keys.data(), p.values.data(), p.keys.size()));
          if (err.empty()) err = rt_->message(api->SessionOptionsAppendExecutionProvider_TensorRT_V2(opts, trt));
          api->ReleaseTensorRTProviderOptions(trt);
        }
      } else {
        err = "not a provider this program knows";
      }
      if (err.empty()) {
        // Only providers that were really added are listed. With TensorRT, CUDA and CPU asked for
        // and TensorRT failing, the list is CUDA, CPU, and a caller that reads the first name sees
        // the fallback.
        providers_.push_back(entry.name);
      } else {
        log()->warn("{} could not be added for {} ({}); the session runs without it", entry.name,
                       model.filename().string(), err);
      }
    }
    providers_.push_back("CPUExecutionProvider");
    rt_->check(api->CreateSession(rt_->environment(), model.c_str(), opts, &session_),
               "ONNX Runtime could not load " + model.string());

    // The default allocator belongs to the runtime and must not be released here.
    OrtAllocator* alloc = nullptr;
    rt_->check(api->GetAllocatorWithDefaultOptions(&alloc), "ONNX Runtime allocator");
    std::size_t n = 0;
    rt_->check(api->SessionGetInputCount(session_, &n), "input count");
    for (std::size_t i = 0; i < n; ++i) {
      // Names and types are pushed together, so inputs_[i] and input_types_[i] describe the same
      // input.
      inputs_.push_back(take_name(alloc, true, i));
      input_types_.push_back(input_type(i));
    }
    rt_->check(api->SessionGetOutputCount(session_, &n), "output count");
    for (std::size_t i = 0; i < n; ++i) outputs_.push_back(take_name(alloc, false, i));
  }

  std::vector<std::string> input_names() const override { return inputs_; }
  std::vector<std::string> output_names() const override { return outputs_; }
  std::vector<ElementType> input_types() const override { return input_types_; }
  std::vector<std::string> providers() const override { return providers_; }

  NamedTensors run(const NamedTensors& inputs, const std::vector<std::string>& outputs) override {
    const OrtApi* api = rt_->api;
    OrtMemoryInfo* mem = nullptr;
    rt_->check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem), "memory info");
    std::unique_ptr<OrtMemoryInfo, void (*)(OrtMemoryInfo*)> mem_guard(mem, api->ReleaseMemoryInfo);

    std::vector<const char*> in_names;
    std::vector<OrtValue*> in_values;
    // Null entries are skipped, and clearing the list makes a second call on it harmless.
    auto release_all = [&](std::vector<OrtValue*>& v) {
      for (OrtValue* x : v)
        if (x) api->ReleaseValue(x);
      v.clear();
    };
    try {
      for (const auto& [name, t] : inputs) {
        if (t.element_count() < 0) throw ValueError("Input '" + name + "' has a negative dimension");
        void* data = nullptr;
        std::size_t bytes = 0;
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        std::visit(
            [&](const auto& vec) {
              using T = typename std::decay_t<decltype(vec)>::value_type;
              // The C API takes a plain void* even for inputs, hence the cast; the runtime only
              // reads this buffer.
              data = const_cast<T*>(vec.data());
              bytes = vec.size() * sizeof(T);
              if constexpr (std::is_same_v<T, float>) type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
              if constexpr (std::is_same_v<T, std::int64_t>) type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
              if constexpr (std::is_same_v<T, std::uint8_t>) type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
              if constexpr (std::is_same_v<T, Half>) type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
              // The byte count comes from the vector and the shape from the caller, so they must
              // agree: a shape of 1x3x2 needs 6 values, and 5 throw here with the input's name.
              if (static_cast<std::int64_t>(vec.size()) != t.element_count())
                throw ValueError("Input '" + name + "' holds " + std::to_string(vec.size()) +
                                 " values for a shape of " + std::to_string(t.element_count()));
            },
            t.data);
        OrtValue* v = nullptr;
        // The value borrows the vector's memory without copying it, so `inputs` must stay alive
        // and unchanged until Run returns. If this call fails, the outer catch releases the values
        // made for earlier inputs.
        rt_->check(api->CreateTensorWithDataAsOrtValue(mem, data, bytes, t.shape.data(), t.shape.size(), type, &v),
                   "input '" + name + "'");
        in_names.push_back(name.c_str());
        in_values.push_back(v);
      }
      // An empty request means all of the model's outputs, in the model's order.
      const std::vector<std::string>& want = outputs.empty() ? outputs_ : outputs;
      std::vector<const char*> out_names;
      for (const auto& o : want) out_names.push_back(o.c_str());
      // Null slots tell the runtime to allocate the outputs itself; they then have to be released
      // here.
      std::vector<OrtValue*> out_values(want.size(), nullptr);
      rt_->check(api->Run(session_, nullptr, in_names.data(), in_values.data(), in_values.size(), out_names.data(),
                          out_names.size(), out_values.data()),
                 "ONNX Runtime run failed");
      NamedTensors result;
      try {
        // to_tensor copies, so the result no longer depends on the runtime's values once they are
        // released. It throws for an unread element type; the inner catch then frees the outputs
        // and the outer one the inputs.
        for (std::size_t i = 0; i < want.size(); ++i) result[want[i]] = to_tensor(out_values[i], want[i]);
      } catch (...) {
        release_all(out_values);
        throw;
      }
      release_all(out_values);
      release_all(in_values);
      return result;
    } catch (...) {
      release_all(in_values);
      throw;
    }
  }

 private:
  std::string take_name(OrtAllocator* alloc, bool input, std::size_t i) {
    char* name = nullptr;
    rt_->check(input ? rt_->api->SessionGetInputName(session_, i, alloc, &name)
                     : rt_->api->SessionGetOutputName(session_, i, alloc, &name),
               "tensor name");
    std::string out = name;
    // The runtime allocated the name with `alloc`, so it goes back to the same allocator, after
    // the copy. A failure to free is ignored, as the name is already in hand.
    rt_->message(rt_->api->AllocatorFree(alloc, name));
    return out;
  }

  // The element type of input `i` (Other for a non-tensor input or a type not read here).
  ElementType input_type(std::size_t i) {
    const OrtApi* api = rt_->api;
    OrtTypeInfo* info = nullptr;
    rt_->check(api->SessionGetInputTypeInfo(session_, i, &info), "input type");
    std::unique_ptr<OrtTypeInfo, void (*)(OrtTypeInfo*)> guard(info, api->ReleaseTypeInfo);
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    rt_->check(api->CastTypeInfoToTensorInfo(info, &tensor), "input type");
    // Null means the input is not a tensor, for example a sequence or a map. Otherwise `tensor`
    // points into `info` and is not released separately, so the guard must live until the type is
    // read.
    if (!tensor) return ElementType::Other;
    ONNXTensorElementDataType type;
    rt_->check(api->GetTensorElementType(tensor, &type), "input type");
    switch (type) {
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ElementType::Float32;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return ElementType::Float16;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return ElementType::Int64;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return ElementType::UInt8;
      default: return ElementType::Other;
    }
  }

  Tensor to_tensor(OrtValue* v, const std::string& name) {
    const OrtApi* api = rt_->api;
    OrtTensorTypeAndShapeInfo* info = nullptr;
    rt_->check(api->GetTensorTypeAndShape(v, &info), "output '" + name + "'");
    std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> guard(
        info, api->ReleaseTensorTypeAndShapeInfo);
    ONNXTensorElementDataType type;
    std::size_t dims = 0, count = 0;
    rt_->check(api->GetTensorElementType(info, &type), "output type");
    rt_->check(api->GetDimensionsCount(info, &dims), "output rank");
    Tensor t;
    // GetDimensions writes into this buffer, so it needs its full length first. A scalar has rank
    // 0: the shape stays empty and the count is 1.
    t.shape.resize(dims);
    rt_->check(api->GetDimensions(info, t.shape.data(), dims), "output shape");
    rt_->check(api->GetTensorShapeElementCount(info, &count), "output size");
    void* data = nullptr;
    rt_->check(api->GetTensorMutableData(v, &data), "output data");
    auto copy = [&](auto* p) {
      using T = std::remove_pointer_t<decltype(p)>;
      // The pointer's type picks the vector type held in t.data. `count` is in elements, not
      // bytes: an output of 2x3 floats copies 6 values.
      t.data = std::vector<T>(p, p + count);
    };
    switch (type) {
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: copy(static_cast<float*>(data)); break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: copy(static_cast<std::int64_t*>(data)); break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: copy(static_cast<std::uint8_t*>(data)); break;
      // Half-precision values are copied as they are, with no conversion to float.
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: copy(static_cast<Half*>(data)); break;
      default: throw RuntimeError("Output '" + name + "' has an element type this program does not read");
    }
    return t;
  }

  std::shared_ptr<OnnxRuntime> owner_;  // keeps the library loaded while the session lives
  // Points into the OnnxRuntime that owner_ holds, so it is valid exactly as long as owner_ is.
  OnnxRuntime::Impl* rt_;
  ::OrtSession* session_ = nullptr;
  std::vector<std::string> providers_, inputs_, outputs_;
  std::vector<ElementType> input_types_;
};

}  // namespace

bool OnnxRuntime::supported() { return true; }

std::shared_ptr<OnnxRuntime> OnnxRuntime::load(const fs::path& library) {
  // The object has to live in a shared_ptr, because create_session hands shared ownership to its
  // sessions through shared_from_this.
  std::shared_ptr<OnnxRuntime> rt(new OnnxRuntime(library));
  rt->impl_ = std::make_unique<Impl>();
  rt->impl_->lib = vision::OrtLibrary::load(library);
  // Points into the library object stored just above, which must stay loaded for as long as the
  // table is used.
  rt->impl_->api = &rt->impl_->lib->api();
  return rt;
}

// Defined here, where Impl is a complete type, as destroying impl_ requires.
OnnxRuntime::~OnnxRuntime() = default;

std::string OnnxRuntime::version() const { return impl_->lib->version(); }

std::vector<std::string> OnnxRuntime::available_providers() const {
  char** list = nullptr;
  int n = 0;
  impl_->check(impl_->api->GetAvailableProviders(&list, &n), "ONNX Runtime could not list providers");
  // The names are copied before the runtime's list is released on the next line.
  std::vector<std::string> out(list, list + n);
  impl_->message(impl_->api->ReleaseAvailableProviders(list, n));
  return out;
}

std::unique_ptr<InferenceSession> OnnxRuntime::create_session(const fs::path& model, const ProviderChain& chain) {
  auto s = std::make_unique<OnnxSession>(shared_from_this(), impl_.get());
  // If open throws, `s` destroys the half-opened session and the caller gets the error, never an
  // unusable session.
  s->open(model, chain);
  return s;
}

#else  // built without the C API header

// Empty, but still needed: the destructor below must see a complete type.
struct OnnxRuntime::Impl {};

bool OnnxRuntime::supported() { return false; }

// Throws before any object is made, so in this build the members below serve to satisfy the linker
// and the class's interface.
std::shared_ptr<OnnxRuntime> OnnxRuntime::load(const fs::path& library) {
  throw OsError("ONNX Runtime cannot be loaded from " + library.string() +
                ": this build has no ONNX Runtime C API header (run tools/install.sh, then build again)");
}
OnnxRuntime::~OnnxRuntime() = default;
std::string OnnxRuntime::version() const { return {}; }
std::vector<std::string> OnnxRuntime::available_providers() const { return {}; }
std::unique_ptr<InferenceSession> OnnxRuntime::create_session(const fs::path&, const ProviderChain&) {
  throw RuntimeError("this build has no ONNX Runtime");
}

#endif

// Shared by both builds. It stores only the path; load fills impl_ afterwards, and the other
// members rely on that.
OnnxRuntime::OnnxRuntime(fs::path library) : library_(std::move(library)) {}

}  // namespace velmora::gpu
