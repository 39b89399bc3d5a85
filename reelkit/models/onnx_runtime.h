// ONNX Runtime for the agent: the shared library is loaded at run time (dlopen) and called
// through our own declarations of the slice of its C API we use. This module is the only one
// that touches the library; the rest of the agent sees Session, Tensor and ValueInfo.
//
// Ownership: an OrtLibrary owns the library handle and one OrtEnv for the life of the process
// (the library is never unloaded: sessions may outlive any owner). A Session owns its
// OrtSession; Tensors own their bytes.
// Thread safety: OrtLibrary and ort_library() may be used from any thread. A Session may be
// run from several threads at once (ONNX Runtime allows concurrent Run calls on one session).
// A missing or unloadable library never throws at load: available() is false and reason()
// says why; opening a session then throws OrtUnavailable with that reason.
#pragma once

#include "reelkit/util/errors.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace reelkit::models {

// ONNX's element type numbers.
enum class ElementType : int {
  Undefined = 0,
  Float = 1,
  UInt8 = 2,
  Int8 = 3,
  UInt16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Double = 11,
  UInt32 = 12,
  UInt64 = 13,
};

// "tensor(float)", "tensor(float16)", "tensor(int64)", ...; the form session metadata uses.
std::string type_text(ElementType type);
// Bytes per element; 0 for types this module cannot hold (strings, undefined).
size_t element_size(ElementType type);

// One dimension of a declared shape: a fixed size, or a symbolic name, or neither (unknown).
struct Dim {
  std::optional<int64_t> value;
  std::string symbol;

  static Dim fixed(int64_t v) { return Dim{v, {}}; }
  static Dim named(std::string name) { return Dim{std::nullopt, std::move(name)}; }
  bool operator==(const Dim&) const = default;
};

// A model input or output as the session describes it.
struct ValueInfo {
  std::string name;
  std::string type;  // type_text of element, or "unknown" for non-tensor values
  ElementType element = ElementType::Undefined;
  std::vector<Dim> shape;
};

// A dense tensor held in our memory (row-major). Booleans are one byte each (0 or 1), float16
// values are IEEE half bits.
class Tensor {
 public:
  Tensor() = default;
  // Zero-filled.
  Tensor(ElementType type, std::vector<int64_t> shape);

  static Tensor of_floats(std::vector<int64_t> shape, std::span<const float> values);
  // Float values stored as float16.
  static Tensor of_float16(std::vector<int64_t> shape, std::span<const float> values);
  static Tensor of_int64(std::vector<int64_t> shape, std::span<const int64_t> values);
  static Tensor of_int32(std::vector<int64_t> shape, std::span<const int32_t> values);
  static Tensor of_bools(std::vector<int64_t> shape, const std::vector<bool>& values);

  ElementType type() const { return type_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  size_t count() const;
  size_t byte_size() const { return bytes_.size(); }
  void* data() { return bytes_.data(); }
  const void* data() const { return bytes_.data(); }

  // Float and float16 tensors as float32 values; throws std::invalid_argument otherwise.
  std::vector<float> to_floats() const;
  std::vector<int64_t> to_int64() const;  // int64 or int32
  std::vector<bool> to_bools() const;
  template <class T>
  std::span<const T> view() const {
    return {reinterpret_cast<const T*>(bytes_.data()), bytes_.size() / sizeof(T)};
  }

 private:
  ElementType type_ = ElementType::Undefined;
  std::vector<int64_t> shape_;
  std::vector<std::byte> bytes_;
};

using Feed = std::map<std::string, Tensor>;

// An error ONNX Runtime reported (bad model file, wrong input, failed run...). Its text is
// ONNX Runtime's own message.
class OrtError : public Error {
 public:
  explicit OrtError(const std::string& message) : Error(ErrorKind::unavailable, message) {}
};

// The library could not be loaded, so no model can run.
class OrtUnavailable : public OrtError {
 public:
  using OrtError::OrtError;
};

// What every session of the agent offers: a plain session of this module, or a wrapper that
// moves between processors.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::vector<ValueInfo> inputs() const = 0;
  virtual std::vector<ValueInfo> outputs() const = 0;
  // Execution providers in the order they were given to the session.
  virtual std::vector<std::string> providers() const = 0;
  // Runs the model. `output_names` empty means all outputs; results are in the order asked
  // (all outputs: the model's order).
  virtual std::vector<Tensor> run(const std::vector<std::string>& output_names,
                                  const Feed& feed) = 0;
};

enum class GraphOptimization : int { DisableAll = 0, Basic = 1, Extended = 2, All = 99 };

struct ExecutionProvider {
  std::string name;  // "DmlExecutionProvider", ...; the CPU provider is always last, implicit
  std::vector<std::pair<std::string, std::string>> options;
};

// Unset fields keep ONNX Runtime's defaults.
struct SessionOptions {
  std::optional<int> intra_op_threads;
  std::optional<int> inter_op_threads;
  std::optional<bool> cpu_mem_arena;
  std::optional<bool> mem_pattern;
  std::optional<GraphOptimization> optimization;
  std::optional<bool> sequential;
  std::optional<int> log_severity;  // 0 verbose .. 4 fatal
  std::vector<ExecutionProvider> providers;
};

class OrtLibrary : public std::enable_shared_from_this<OrtLibrary> {
 public:
  // Tries each candidate in order; the first that loads and offers our API version wins.
  static std::shared_ptr<OrtLibrary> open(const std::vector<std::filesystem::path>& candidates);

  ~OrtLibrary();
  OrtLibrary(const OrtLibrary&) = delete;
  OrtLibrary& operator=(const OrtLibrary&) = delete;

  bool available() const { return api_ != nullptr; }
  // Why the library is unavailable ("" when it is available).
  const std::string& reason() const { return reason_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& version() const { return version_; }

  // Names of the execution providers this build offers; throws OrtUnavailable.
  std::vector<std::string> available_providers() const;
  // Opens a model file; throws OrtUnavailable, or OrtError with ONNX Runtime's message. The
  // session keeps this library object (and its environment) alive. Inside a WalkAwayScope
  // (util/walk_away.h) the caller may walk away from the load: it then throws util::WalkedAway.
  std::shared_ptr<Session> open_session(const std::filesystem::path& model,
                                        const SessionOptions& options) const;

  struct Impl;

 private:
  OrtLibrary() = default;
  std::shared_ptr<Session> open_here(const std::filesystem::path& model, const SessionOptions& options) const;
  const void* api_ = nullptr;
  void* env_ = nullptr;
  std::string reason_;
  std::filesystem::path path_;
  std::string version_;
};

// The threads of sessions' pools handed to ONNX Runtime and not joined yet, in this process. A
// session's pool threads are made before the session and handed over (so that a load on a
// machine at its limit of threads cannot hang); when they can't all be had, the session runs
// on the calling thread alone.
size_t ort_pool_threads();

inline constexpr const char* ORT_LIBRARY_NAME = "libonnxruntime.so.1";
// The C API version of the ONNX Runtime release the agent ships with (1.31).
inline constexpr uint32_t ORT_API_VERSION = 31;

// The environment variable that keeps ONNX Runtime from writing its device id and telemetry
// database into the user's cache folder, and the call that sets it to "1". OrtLibrary::open
// calls it; since setenv races with getenv on other threads, a program calls it first thing
// in main as well, before it starts any thread.
inline constexpr const char* TELEMETRY_SWITCH = "ORT_DISABLE_TELEMETRY";
void keep_runtime_files_out_of_home();

// Where the agent looks for the library: a path given with set_ort_library_path, else
// <program folder>/../deps and <program folder>/deps, else build/deps of the working folder.
std::vector<std::filesystem::path> ort_library_candidates();
// Must be called before the first ort_library(); later calls have no effect.
void set_ort_library_path(const std::filesystem::path& path);
// The process-wide library, loaded on first use.
std::shared_ptr<OrtLibrary> ort_library();

}  // namespace reelkit::models
