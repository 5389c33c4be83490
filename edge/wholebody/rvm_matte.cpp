/*
 * Turns camera frames into alpha mattes with a recurrent model whose four states are fed back from
 * run to run. `initialize` must succeed before `matte` answers anything: it fetches the file,
 * opens the session, takes the precision from it and zeroes the states. Each `matte` call then
 * shrinks the frame if needed, runs the model, keeps the new states and scales the alpha back to
 * the frame. The states belong to one frame size and one model input size, so a change of either
 * starts them afresh.
 */
#include "wholebody/rvm_matte.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "core/digest.h"
#include "core/errors.h"
#include "gpu/providers.h"

namespace velmora::wholebody {

namespace {
constexpr const char* WHERE = "tuning section 'rtmw.matte'";
const std::array<const char*, 4> STATE_IN = {"r1i", "r2i", "r3i", "r4i"};
const std::array<const char*, 4> STATE_OUT = {"r1o", "r2o", "r3o", "r4o"};

// Half-precision values from floats and back; OpenCV converts with the processor's F16C
// instructions where it has them.
std::vector<gpu::Half> to_half(const std::vector<float>& v) {
  // `dst` wraps the memory of `out`; its size and type already match the conversion, so
  // `convertTo` writes in place instead of allocating, and `out` receives the values.
  std::vector<gpu::Half> out(v.size());
  if (v.empty()) return out;
  const int n = static_cast<int>(v.size());
  cv::Mat dst(1, n, CV_16F, out.data());
  cv::Mat(1, n, CV_32F, const_cast<float*>(v.data())).convertTo(dst, CV_16F);
  return out;
}
void half_to_float(const gpu::Half* in, int n, float* out) {
  if (n <= 0) return;
  cv::Mat dst(1, n, CV_32F, out);
  cv::Mat(1, n, CV_16F, const_cast<gpu::Half*>(in)).convertTo(dst, CV_32F);
}

// A single zero stands for "no history yet". Its element type has to follow the model's precision,
// as every state input is bound with the same type as the image.
gpu::Tensor zero_state(bool half) {
  gpu::Tensor t;
  t.shape = {1, 1, 1, 1};
  if (half) {
    t.data = std::vector<gpu::Half>{gpu::Half{}};
  } else {
    t.data = std::vector<float>{0.0f};
  }
  return t;
}

// The graph's names this object binds: a file without them is not the matting model.
void check_rvm_shape(const gpu::InferenceSession& session) {
  // Collects all the absent names, so one error lists them together: with only src and r1i
  // present, the first message ends "r2i, r3i, r4i, downsample_ratio".
  const auto lacks = [](const std::vector<std::string>& have, const std::vector<std::string>& need) {
    std::string missing;
    for (const std::string& n : need) {
      if (std::find(have.begin(), have.end(), n) == have.end()) missing += (missing.empty() ? "" : ", ") + n;
    }
    return missing;
  };
  const std::string in = lacks(session.input_names(), {"src", "r1i", "r2i", "r3i", "r4i", "downsample_ratio"});
  const std::string out = lacks(session.output_names(), {"pha", "r1o", "r2o", "r3o", "r4o"});
  if (!in.empty()) throw Error("it has no input " + in);
  if (!out.empty()) throw Error("it has no output " + out);
}

// An absent key and an explicit null both give an empty string, which the constructor takes as
// "use the default" for the URL and as "not set" for the digest.
std::string optional_text(const Json& cfg, const char* key) {
  if (!cfg.contains(key) || cfg.at(key).is_null()) return {};
  return json_string(cfg, key, WHERE);
}
}  // namespace

RvmMatte::RvmMatte(const Json& cfg, std::filesystem::path models_dir, gpu::SessionFactory* sessions,
                   ModelDownload download, RuntimeSetup setup_runtime, std::stop_token stop)
    : log_(get_logger("edge.rvm_matte")),
      file_(json_string(cfg, "model", WHERE)),
      url_(optional_text(cfg, "model_url")),
      device_(json_string(cfg, "device", WHERE)),
      short_px_(json_number(cfg, "encoder_short_side_px", WHERE)),
      in_short_(json_number(cfg, "input_short_side_px", WHERE)),
      sha256_(digest_setting(optional_text(cfg, "model_sha256"))),
      timeout_(static_cast<std::int64_t>(cfg.contains("download_timeout_s") ? json_number(cfg, "download_timeout_s", WHERE)
                                                                             : 120.0)),
      models_dir_(std::move(models_dir)),
      sessions_(sessions),
      download_(std::move(download)),
      setup_runtime_(std::move(setup_runtime)),
      stop_(std::move(stop)) {
  if (url_.empty()) url_ = std::string(RVM_RELEASE) + file_;
  // The name is joined to `models_dir_`, so a separator or a dot name could lead out of that
  // folder: "../m.onnx" is refused, "m.onnx" passes.
  if (file_.empty() || file_.find('/') != std::string::npos || file_.find('\\') != std::string::npos || file_ == "." ||
      file_ == "..") {
    throw ValueError("Config key 'rtmw.matte.model' must be a bare file name, got '" + file_ + "'");
  }
}

bool RvmMatte::file_present() const { return std::filesystem::is_regular_file(models_dir_ / file_); }

ModelSource RvmMatte::source() const {
  return ModelSource{"matting model", "a Robust Video Matting model", models_dir_ / file_, url_, sha256_,
                     "rtmw.matte.model_sha256", timeout_};
}

std::filesystem::path RvmMatte::ensure_file(bool replace_damaged) {
  return fetch_model(source(), download_, sessions_, check_rvm_shape, log_, FetchControl{stop_, replace_damaged});
}

bool RvmMatte::initialize() {
  try {
    if (!sessions_) throw Error("no inference runtime in this build");
    if (setup_runtime_) setup_runtime_();
    const std::filesystem::path path = ensure_file();
    auto session = sessions_->create(path, gpu::device_providers(device_));
    if (!session) throw Error("the session factory made no session for " + path.string());
    // Checked while the session is still local: one that is refused here is destroyed on the way
    // out and never makes `ready()` true.
    if (device_ == "cuda") gpu::assert_sessions_cuda(gpu::SolutionView{session.get()}, "RVM");
    const std::vector<gpu::ElementType> types = session->input_types();
    // Set before `reset()`, which builds the zero states in the precision `half_` names.
    half_ = !types.empty() && types.front() == gpu::ElementType::Float16;
    session_ = std::move(session);
    reset();
    log_->info("Matting model ready: {} ({}, {})", file_, device_, half_ ? "float16" : "float32");
    return true;
  } catch (const std::exception& e) {
    // A file on disk that does not open as the model is damaged: the line names it and the remedy.
    std::optional<std::string> damage;
    if (sessions_ && file_present()) {
      // The damage check may throw as well; that error is dropped so the log still gives the first
      // cause, held in `e`.
      try {
        damage = model_file_damage(source(), sessions_, check_rvm_shape);
      } catch (const std::exception&) {
      }
    }
    if (damage) {
      log_->error("Matting model failed to initialize: the matting model {} is damaged ({}); press Download RTMW to "
                  "download it again",
                  (models_dir_ / file_).string(), *damage);
    } else {
      log_->error("Matting model failed to initialize: {}", e.what());
    }
    // Also drops a session left from an earlier successful call, so after a failure `ready()` is
    // false.
    session_.reset();
    return false;
  }
}

void RvmMatte::reset() {
  rec_ = std::array<gpu::Tensor, 4>{zero_state(half_), zero_state(half_), zero_state(half_), zero_state(half_)};
  // With no size remembered, the next `matte` call takes the "size changed" path and records its
  // own.
  src_hw_.reset();
}

void RvmMatte::close() {
  session_.reset();
  rec_.reset();
  src_hw_.reset();
}

cv::Size RvmMatte::input_size(int w, int h) const {
  // Never enlarges. With a limit of 720, a 1920×1080 frame gives 1280×720, while 854×481 keeps
  // scale 1 and only loses its odd row, giving 854×480. Neither side may be zero, which `matte`
  // ensures by refusing empty frames first.
  const double scale = std::min(1.0, in_short_ / static_cast<double>(std::min(h, w)));
  auto side = [scale](int n) {
    const auto r = static_cast<int>(std::nearbyint(static_cast<double>(n) * scale));
    return std::max(2, r - r % 2);
  };
  return {side(w), side(h)};
}

float RvmMatte::downsample_ratio(cv::Size in) const {
  // For a 1280×720 input and an encoder short side of 288 this is 288 / 720 = 0.4; an input
  // already smaller than that side gives 1.
  return static_cast<float>(std::min(1.0, short_px_ / static_cast<double>(std::min(in.width, in.height))));
}

std::optional<cv::Mat> RvmMatte::matte(const cv::Mat& frame) {
  if (!session_) return std::nullopt;
  try {
    const int h = frame.rows, w = frame.cols;
    if (frame.empty() || frame.type() != CV_8UC3) throw ValueError("the frame is not 8-bit BGR");
    const cv::Size in = input_size(w, h);
    const std::array<int, 4> hw{h, w, in.height, in.width};
    // The frame's own size counts too: with a limit of 720, 1920×1080 and 2560×1440 both become
    // 1280×720, yet switching between them still clears the states.
    if (!src_hw_ || *src_hw_ != hw) {
      reset();
      src_hw_ = hw;
    }
    // `img` shares the frame's pixels until the resize, which allocates a new buffer because the
    // size differs, so the caller's frame is not written to.
    cv::Mat img = frame;
    if (in.width != w || in.height != h) cv::resize(frame, img, in, 0, 0, cv::INTER_AREA);

    gpu::Tensor src;
    src.shape = {1, 3, in.height, in.width};
    std::vector<float> blob(static_cast<std::size_t>(3 * in.area()));
    const auto plane = static_cast<std::size_t>(in.area());
    for (int y = 0; y < in.height; ++y) {
      const auto* row = img.ptr<cv::Vec3b>(y);
      for (int x = 0; x < in.width; ++x) {
        const auto at = static_cast<std::size_t>(y * in.width + x);
        // Planar RGB from BGR, scaled to 0..1.
        for (int c = 0; c < 3; ++c) blob[static_cast<std::size_t>(c) * plane + at] = row[x][2 - c] * (1.0f / 255.0f);
      }
    }
    if (half_) {
      src.data = to_half(blob);
    } else {
      src.data = std::move(blob);
    }

    gpu::NamedTensors inputs;
    inputs["src"] = std::move(src);
    // The states are copied, not moved: if the run or a check below throws, `rec_` still holds the
    // last good ones for the next frame. It has a value whenever a session is open, since
    // `initialize` resets after opening.
    for (std::size_t k = 0; k < 4; ++k) inputs[STATE_IN[k]] = (*rec_)[k];
    gpu::Tensor ratio;
    ratio.shape = {1};
    // Stays single precision for a half-precision model too; only the image and the states change
    // type.
    ratio.data = std::vector<float>{downsample_ratio(in)};
    inputs["downsample_ratio"] = std::move(ratio);

    gpu::NamedTensors out = session_->run(inputs, {"pha", "r1o", "r2o", "r3o", "r4o"});
    for (const char* name : {"pha", "r1o", "r2o", "r3o", "r4o"}) {
      if (!out.count(name)) throw ValueError(std::string("the matting model did not answer ") + name);
    }
    const gpu::Tensor& pha = out.at("pha");
    const auto* pha_f32 = std::get_if<std::vector<float>>(&pha.data);
    const auto* pha_f16 = std::get_if<std::vector<gpu::Half>>(&pha.data);
    // Any other element type counts as 0 values, which the size check below refuses, as the input
    // area is at least 4. That check must come before the copy, which reads a full plane.
    const std::size_t pha_n = pha_f32 ? pha_f32->size() : pha_f16 ? pha_f16->size() : 0;
    if (pha.shape.size() != 4 || pha.shape[2] != in.height || pha.shape[3] != in.width ||
        pha_n < static_cast<std::size_t>(in.area())) {
      throw ValueError("the matting model's alpha is not 1×1×" + std::to_string(in.height) + "×" +
                       std::to_string(in.width) + " of float or half values");
    }
    // The first plane, in single precision whatever the model's.
    cv::Mat alpha(in.height, in.width, CV_32FC1);
    if (pha_f32) {
      // A newly allocated Mat has no gaps between its rows, so one copy fills the whole plane.
      std::copy_n(pha_f32->data(), in.area(), alpha.ptr<float>());
    } else {
      half_to_float(pha_f16->data(), in.area(), alpha.ptr<float>());
    }
    // Reached only after the alpha was accepted and copied. The four states are gathered first and
    // replaced together, so `rec_` never mixes the states of two frames.
    std::array<gpu::Tensor, 4> next;
    for (std::size_t k = 0; k < 4; ++k) next[k] = std::move(out.at(STATE_OUT[k]));
    rec_ = std::move(next);
    // Also needed when only the even rounding changed the size: a 480-row alpha is stretched back
    // to the frame's 481 rows.
    if (alpha.rows != h || alpha.cols != w) {
      cv::Mat full;
      cv::resize(alpha, full, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
      return full;
    }
    return alpha;
  } catch (const std::exception& e) {
    // OpenCV's exceptions land here as well. Only this frame's matte is lost: the session stays
    // open and the next call tries again.
    log_->error("Matting inference failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace velmora::wholebody
