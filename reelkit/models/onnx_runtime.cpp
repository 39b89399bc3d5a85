/*
 * Loads ONNX Runtime with dlopen at run time and wraps its C function table in C++ types, so a
 * program starts even where the library is absent. ort_library() opens the first usable candidate
 * once and shares it; open_session() turns options into a session, whose run() feeds tensors in
 * and copies results out. Each session holds the library, because the environment must outlive it.
 * Failed C calls become OrtError through check(). Threads for a session's pools are made
 * beforehand by PoolReserve and handed over while the session is created.
 */
#include "reelkit/models/onnx_runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "reelkit/util/float16.h"
#include "reelkit/util/log.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/walk_away.h"

// NOTES ON THE DESIGN
// ONNX Runtime's C API is one table of function pointers (OrtApi) handed out by
// OrtGetApiBase()->GetApi(version). The table only ever grows at its end, so a table of an
// older API version is a prefix of a newer one; our declaration below reproduces the slots in
// their published order up to the last function we call and names only those. Each named slot
// carries its index in a static_assert, checked against the public C API reference
// (onnxruntime.ai/docs/api/c/struct_ort_api.html) and by running against the shipped 1.31.1
// library (tests/models). Unused slots are plain pointers we never call.

namespace reelkit::models {

namespace {

namespace fs = std::filesystem;

// These types are only declared: the code passes pointers to them and the library alone knows
// their contents, so each must be given back through its matching Release function.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtAllocator;

using Status = OrtStatus*;
// A thread ONNX Runtime asks its creator for: made by the creation function, joined by the
// join function when the session's pool goes.
using OrtCustomThreadHandle = const struct OrtCustomHandleType*;
using OrtThreadWorkerFn = void (*)(void* param);
using OrtCustomCreateThreadFn = OrtCustomThreadHandle (*)(void* options, OrtThreadWorkerFn work, void* param);
using OrtCustomJoinThreadFn = void (*)(OrtCustomThreadHandle thread);

// The layout is the contract with the library: each entry is one pointer wide and its position
// decides which function is called. To name another function, split the gap array that covers its
// index and keep the sizes adding up, as slots_4_6[3] covers 4, 5 and 6, then add a slot check
// below.
struct OrtApiTable {
  void* CreateStatus;                                                     // 0
  int (*GetErrorCode)(const OrtStatus*);                                  // 1
  const char* (*GetErrorMessage)(const OrtStatus*);                       // 2
  Status (*CreateEnv)(int level, const char* logid, OrtEnv** out);        // 3
  void* slots_4_6[3];
  Status (*CreateSession)(const OrtEnv*, const char* model_path, const OrtSessionOptions*,
                          OrtSession** out);  // 7
  void* CreateSessionFromArray;              // 8
  Status (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                const OrtValue* const* inputs, size_t input_count,
                const char* const* output_names, size_t output_count,
                OrtValue** outputs);                               // 9
  Status (*CreateSessionOptions)(OrtSessionOptions** out);         // 10
  void* slots_11_12[2];
  Status (*SetSessionExecutionMode)(OrtSessionOptions*, int mode);  // 13
  void* slots_14_15[2];
  Status (*EnableMemPattern)(OrtSessionOptions*);    // 16
  Status (*DisableMemPattern)(OrtSessionOptions*);   // 17
  Status (*EnableCpuMemArena)(OrtSessionOptions*);   // 18
  Status (*DisableCpuMemArena)(OrtSessionOptions*);  // 19
  void* slots_20_21[2];
  Status (*SetSessionLogSeverityLevel)(OrtSessionOptions*, int level);        // 22
  Status (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level);  // 23
  Status (*SetIntraOpNumThreads)(OrtSessionOptions*, int n);                  // 24
  Status (*SetInterOpNumThreads)(OrtSessionOptions*, int n);                  // 25
  void* slots_26_29[4];
  Status (*SessionGetInputCount)(const OrtSession*, size_t* out);   // 30
  Status (*SessionGetOutputCount)(const OrtSession*, size_t* out);  // 31
  void* slot_32;
  Status (*SessionGetInputTypeInfo)(const OrtSession*, size_t index, OrtTypeInfo** out);   // 33
  Status (*SessionGetOutputTypeInfo)(const OrtSession*, size_t index, OrtTypeInfo** out);  // 34
  void* slot_35;
  Status (*SessionGetInputName)(const OrtSession*, size_t index, OrtAllocator*,
                                char** out);  // 36
  Status (*SessionGetOutputName)(const OrtSession*, size_t index, OrtAllocator*,
                                 char** out);  // 37
  void* slots_38_47[10];
  Status (*CreateTensorAsOrtValue)(OrtAllocator*, const int64_t* shape, size_t shape_len,
                                   int type, OrtValue** out);  // 48
  Status (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, size_t data_len,
                                           const int64_t* shape, size_t shape_len, int type,
                                           OrtValue** out);  // 49
  Status (*IsTensor)(const OrtValue*, int* out);             // 50
  Status (*GetTensorMutableData)(OrtValue*, void** out);     // 51
  void* slots_52_54[3];
  Status (*CastTypeInfoToTensorInfo)(const OrtTypeInfo*,
                                     const OrtTensorTypeAndShapeInfo** out);  // 55
  Status (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo*, int* out);            // 56
  void* slots_57_59[3];
  Status (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);         // 60
  Status (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, size_t* out);        // 61
  Status (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, int64_t* dims, size_t n);  // 62
  Status (*GetSymbolicDimensions)(const OrtTensorTypeAndShapeInfo*, const char** names,
                                  size_t n);                                            // 63
  Status (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, size_t* out);  // 64
  Status (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);    // 65
  void* slot_66;
  Status (*GetValueType)(const OrtValue*, int* out);  // 67
  void* slot_68;
  Status (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);  // 69
  void* slots_70_75[6];
  Status (*AllocatorFree)(OrtAllocator*, void* p);  // 76
  void* slot_77;
  Status (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);  // 78
  void* slots_79_91[13];
  void (*ReleaseEnv)(OrtEnv*);                                        // 92
  void (*ReleaseStatus)(OrtStatus*);                                  // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                          // 94
  void (*ReleaseSession)(OrtSession*);                                // 95
  void (*ReleaseValue)(OrtValue*);                                    // 96
  void (*ReleaseRunOptions)(OrtRunOptions*);                          // 97
  void (*ReleaseTypeInfo)(OrtTypeInfo*);                              // 98
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);  // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                  // 100
  void* slots_101_124[24];
  Status (*GetAvailableProviders)(char*** out, int* count);  // 125
  Status (*ReleaseAvailableProviders)(char** list, int count);  // 126
  void* slots_127_195[69];
  Status (*SessionOptionsSetCustomCreateThreadFn)(OrtSessionOptions*, OrtCustomCreateThreadFn);  // 196
  Status (*SessionOptionsSetCustomThreadCreationOptions)(OrtSessionOptions*, void* options);      // 197
  Status (*SessionOptionsSetCustomJoinThreadFn)(OrtSessionOptions*, OrtCustomJoinThreadFn);      // 198
  void* slots_199_215[17];
  Status (*SessionOptionsAppendExecutionProvider)(OrtSessionOptions*, const char* name,
                                                  const char* const* keys,
                                                  const char* const* values,
                                                  size_t count);  // 216
};

// Compares a member's byte offset with index times the pointer size; with 8-byte pointers, index 7
// must sit at byte 56. The first named entry after each gap is checked, so a gap array of the
// wrong length stops the build instead of shifting later calls onto other functions.
#define RK_ORT_SLOT(member, index) \
  static_assert(offsetof(OrtApiTable, member) == (index) * sizeof(void*), #member)
RK_ORT_SLOT(GetErrorMessage, 2);
RK_ORT_SLOT(CreateEnv, 3);
RK_ORT_SLOT(CreateSession, 7);
RK_ORT_SLOT(Run, 9);
RK_ORT_SLOT(CreateSessionOptions, 10);
RK_ORT_SLOT(SetSessionExecutionMode, 13);
RK_ORT_SLOT(EnableMemPattern, 16);
RK_ORT_SLOT(DisableCpuMemArena, 19);
RK_ORT_SLOT(SetSessionLogSeverityLevel, 22);
RK_ORT_SLOT(SetInterOpNumThreads, 25);
RK_ORT_SLOT(SessionGetInputCount, 30);
RK_ORT_SLOT(SessionGetInputTypeInfo, 33);
RK_ORT_SLOT(SessionGetInputName, 36);
RK_ORT_SLOT(SessionGetOutputName, 37);
RK_ORT_SLOT(CreateTensorAsOrtValue, 48);
RK_ORT_SLOT(GetTensorMutableData, 51);
RK_ORT_SLOT(CastTypeInfoToTensorInfo, 55);
RK_ORT_SLOT(GetTensorElementType, 60);
RK_ORT_SLOT(GetSymbolicDimensions, 63);
RK_ORT_SLOT(GetTensorTypeAndShape, 65);
RK_ORT_SLOT(GetValueType, 67);
RK_ORT_SLOT(CreateCpuMemoryInfo, 69);
RK_ORT_SLOT(AllocatorFree, 76);
RK_ORT_SLOT(GetAllocatorWithDefaultOptions, 78);
RK_ORT_SLOT(ReleaseEnv, 92);
RK_ORT_SLOT(ReleaseSessionOptions, 100);
RK_ORT_SLOT(GetAvailableProviders, 125);
RK_ORT_SLOT(ReleaseAvailableProviders, 126);
RK_ORT_SLOT(SessionOptionsSetCustomCreateThreadFn, 196);
RK_ORT_SLOT(SessionOptionsSetCustomThreadCreationOptions, 197);
RK_ORT_SLOT(SessionOptionsSetCustomJoinThreadFn, 198);
RK_ORT_SLOT(SessionOptionsAppendExecutionProvider, 216);
#undef RK_ORT_SLOT

// The one structure reached by symbol name; everything else is called through the table that
// GetApi returns, which is null when the library does not offer the requested version.
struct OrtApiBase {
  const OrtApiTable* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

constexpr int LOGGING_LEVEL_ERROR = 3;
constexpr int ONNX_TYPE_TENSOR = 1;
constexpr int ALLOCATOR_ARENA = 1;  // OrtArenaAllocator
constexpr int MEM_TYPE_DEFAULT = 0;
constexpr int EXECUTION_SEQUENTIAL = 0;
constexpr int EXECUTION_PARALLEL = 1;

// Takes over the status: null means success, anything else is released here and thrown as
// OrtError. The text belongs to the status, so it is copied before the release.
void check(const OrtApiTable* api, Status status) {
  if (status == nullptr) return;
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  // ONNX Runtime's messages often end with blanks; trim them for log lines.
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n')) message.pop_back();
  throw OrtError(message);
}

// ONNX Runtime's own provider names; the generic append call takes these short ones.
std::string short_provider_name(const std::string& name) {
  if (name == "DmlExecutionProvider") return "DML";
  if (name == "CPUExecutionProvider") return "CPU";
  return name;
}

// A symbolic name wins over the number, a negative number without a name becomes an unknown Dim,
// and the rest are fixed. Dimensions {-1, 3, -1} with names {"batch", "", ""} give a named, a
// fixed 3 and an unknown one. Rank 0, a scalar, gives an empty shape without asking for
// dimensions.
std::vector<Dim> read_shape(const OrtApiTable* api, const OrtTensorTypeAndShapeInfo* info) {
  size_t rank = 0;
  check(api, api->GetDimensionsCount(info, &rank));
  std::vector<int64_t> dims(rank);
  std::vector<const char*> names(rank, nullptr);
  if (rank > 0) {
    check(api, api->GetDimensions(info, dims.data(), rank));
    check(api, api->GetSymbolicDimensions(info, names.data(), rank));
  }
  std::vector<Dim> shape;
  shape.reserve(rank);
  for (size_t i = 0; i < rank; ++i) {
    std::string symbol = names[i] != nullptr ? names[i] : "";
    if (!symbol.empty()) {
      shape.push_back(Dim::named(symbol));
    } else if (dims[i] < 0) {
      shape.push_back(Dim{});
    } else {
      shape.push_back(Dim::fixed(dims[i]));
    }
  }
  return shape;
}

// Owns the session and memory info from the moment its constructor finishes. Inputs, outputs and
// their names are read once at that point, so the getters need no call into the library.
class OrtSessionImpl final : public Session {
 public:
  OrtSessionImpl(std::shared_ptr<const OrtLibrary> library, const OrtApiTable* api,
                 OrtSession* session, OrtMemoryInfo* memory, std::vector<std::string> providers)
      : library_(std::move(library)),
        api_(api),
        session_(session),
        memory_(memory),
        providers_(std::move(providers)) {
    // If describe() throws, the destructor does not run, and both handles are still the caller's
    // to release.
    inputs_ = describe(true);
    outputs_ = describe(false);
    for (const auto& o : outputs_) output_names_.push_back(o.name);
  }
  ~OrtSessionImpl() override {
    // Members are destroyed after this body, so library_ still keeps the environment alive while
    // the session is released.
    api_->ReleaseSession(session_);
    api_->ReleaseMemoryInfo(memory_);
  }

  std::vector<ValueInfo> inputs() const override { return inputs_; }
  std::vector<ValueInfo> outputs() const override { return outputs_; }
  std::vector<std::string> providers() const override { return providers_; }

  // An empty output_names asks for all outputs in the model's order; otherwise results come in the
  // order requested. Inputs are lent to the library for the call, outputs are copied out of it.
  std::vector<Tensor> run(const std::vector<std::string>& output_names,
                          const Feed& feed) override {
    const std::vector<std::string>& wanted = output_names.empty() ? output_names_ : output_names;
    std::vector<const char*> in_names;
    std::vector<OrtValue*> in_values;
    std::vector<const char*> out_names;
    std::vector<OrtValue*> out_values(wanted.size(), nullptr);
    // Shared by the normal and the failing path. Output slots start as null, and those that Run
    // never filled are skipped.
    auto release_all = [&] {
      for (auto* v : in_values) api_->ReleaseValue(v);
      for (auto* v : out_values)
        if (v != nullptr) api_->ReleaseValue(v);
    };
    try {
      for (const auto& [name, tensor] : feed) {
        // Size 0 marks types that are not plain fixed-size bytes, strings among them; they are
        // refused before any value is made for them.
        if (element_size(tensor.type()) == 0)
          throw OrtError("input " + name + " has an element type that cannot be fed");
        OrtValue* value = nullptr;
        static std::byte empty_data[8];
        // A tensor with a zero dimension has no bytes, so the address of a small static buffer
        // stands in for its data while the length passed stays 0. The const_cast is there because
        // the C call takes a plain void pointer for inputs too.
        void* data = tensor.byte_size() > 0 ? const_cast<void*>(tensor.data()) : empty_data;
        // This call wraps the tensor's memory without copying it, so the feed has to stay
        // unchanged until Run returns.
        check(api_, api_->CreateTensorWithDataAsOrtValue(
                        memory_, data, tensor.byte_size(), tensor.shape().data(),
                        tensor.shape().size(), static_cast<int>(tensor.type()), &value));
        // Recorded before the next input is handled, so that a failure there still releases this
        // one.
        in_values.push_back(value);
        in_names.push_back(name.c_str());
      }
      for (const auto& name : wanted) out_names.push_back(name.c_str());
      // Null output entries make the library allocate the results itself, which is needed because
      // their shapes may be known only after the run.
      check(api_, api_->Run(session_, nullptr, in_names.data(),
                            const_cast<const OrtValue* const*>(in_values.data()), in_values.size(),
                            out_names.data(), out_names.size(), out_values.data()));
      std::vector<Tensor> results;
      results.reserve(out_values.size());
      // to_tensor copies the bytes, so the library's output values can be released before the
      // results are returned.
      for (size_t i = 0; i < out_values.size(); ++i) results.push_back(to_tensor(out_values[i], wanted[i]));
      release_all();
      return results;
    } catch (...) {
      release_all();
      throw;
    }
  }

 private:
  // Builds an independent Tensor from a library value, which stays owned by run().
  Tensor to_tensor(OrtValue* value, const std::string& name) const {
    int kind = 0;
    check(api_, api_->GetValueType(value, &kind));
    if (kind != ONNX_TYPE_TENSOR) throw OrtError("output " + name + " is not a tensor");
    OrtTensorTypeAndShapeInfo* info = nullptr;
    check(api_, api_->GetTensorTypeAndShape(value, &info));
    int type = 0;
    std::vector<int64_t> shape;
    try {
      check(api_, api_->GetTensorElementType(info, &type));
      // A result normally has concrete sizes; a dimension without a number is taken as 0, which
      // makes the tensor empty.
      for (const Dim& d : read_shape(api_, info)) shape.push_back(d.value.value_or(0));
    } catch (...) {
      api_->ReleaseTensorTypeAndShapeInfo(info);
      throw;
    }
    // Released before the type check below, so that its throw has nothing left to free.
    api_->ReleaseTensorTypeAndShapeInfo(info);
    auto element = static_cast<ElementType>(type);
    if (element_size(element) == 0)
      throw OrtError("output " + name + " has an element type this agent cannot read");
    Tensor tensor(element, std::move(shape));
    if (tensor.byte_size() > 0) {
      void* data = nullptr;
      check(api_, api_->GetTensorMutableData(value, &data));
      // The byte count comes from the new tensor's own shape and type, the same two things just
      // read from the value. For an empty result the data pointer is not even requested.
      std::memcpy(tensor.data(), data, tensor.byte_size());
    }
    return tensor;
  }

  // One routine serves both directions, choosing the input or output call by the flag. It uses
  // session_ and api_, so it can only run after they are set, as in the constructor's body.
  std::vector<ValueInfo> describe(bool inputs) const {
    OrtAllocator* allocator = nullptr;
    check(api_, api_->GetAllocatorWithDefaultOptions(&allocator));
    size_t count = 0;
    check(api_, inputs ? api_->SessionGetInputCount(session_, &count)
                       : api_->SessionGetOutputCount(session_, &count));
    std::vector<ValueInfo> infos;
    for (size_t i = 0; i < count; ++i) {
      ValueInfo info;
      char* name = nullptr;
      check(api_, inputs ? api_->SessionGetInputName(session_, i, allocator, &name)
                         : api_->SessionGetOutputName(session_, i, allocator, &name));
      // The name was allocated by the library: it is copied first and then freed with the same
      // allocator that was passed in to create it.
      info.name = name;
      check(api_, api_->AllocatorFree(allocator, name));
      OrtTypeInfo* type_info = nullptr;
      check(api_, inputs ? api_->SessionGetInputTypeInfo(session_, i, &type_info)
                         : api_->SessionGetOutputTypeInfo(session_, i, &type_info));
      try {
        int kind = 0;
        check(api_, api_->GetOnnxTypeFromTypeInfo(type_info, &kind));
        if (kind == ONNX_TYPE_TENSOR) {
          // This pointer is a view into type_info and is not released by itself; it must be read
          // before ReleaseTypeInfo below.
          const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
          check(api_, api_->CastTypeInfoToTensorInfo(type_info, &tensor_info));
          int element = 0;
          check(api_, api_->GetTensorElementType(tensor_info, &element));
          info.element = static_cast<ElementType>(element);
          info.type = type_text(info.element);
          info.shape = read_shape(api_, tensor_info);
        } else {
          // Sequences, maps and other kinds are listed too, so positions still match the model,
          // but they get no element type or shape.
          info.type = "unknown";
        }
      } catch (...) {
        api_->ReleaseTypeInfo(type_info);
        throw;
      }
      api_->ReleaseTypeInfo(type_info);
      infos.push_back(std::move(info));
    }
    return infos;
  }

  std::shared_ptr<const OrtLibrary> library_;  // the environment must outlive the session
  const OrtApiTable* api_;
  OrtSession* session_;
  OrtMemoryInfo* memory_;
  std::vector<std::string> providers_;
  std::vector<ValueInfo> inputs_;
  std::vector<ValueInfo> outputs_;
  std::vector<std::string> output_names_;
};

// ONNX Runtime 1.31 makes a session's intra-op pool (threads - 1 threads, the caller being the
// last) while it creates the session. When it gets some of them and then cannot make the next
// (a user at the limit of its threads), it throws from the pool's constructor, and the threads
// it made wait for work that never comes while the unwinding joins them: CreateSession never
// returns (seen with 1 and 2 of 3 threads to be had). So the pool's threads are ours: made
// before the session, parked, and handed over through the custom thread functions of the
// session options, which cannot fail that way. When they cannot all be made, the session gets
// one thread (no pool at all) and works, more slowly.
std::atomic<size_t> g_pool_threads{0};

// One thread and its mailbox. The mutex guards work, param and quit, and handed wakes the thread
// once one of them changes. The object must stay at its address until the thread is joined,
// because the thread holds a raw pointer to it.
struct PoolThread {
  std::mutex mutex;
  std::condition_variable handed;
  OrtThreadWorkerFn work = nullptr;
  void* param = nullptr;
  bool quit = false;
  std::thread thread;
};

// Holds threads that wait for work. Each leaves in one of two ways: create() passes it to ONNX
// Runtime, and join() later frees it, or release() dismisses it. Threads handed over no longer
// depend on the reserve, so the reserve can go while the session lives on.
class PoolReserve {
 public:
  // Makes `n` parked threads; throws util::ThreadUnavailable (with none left) when it can't.
  explicit PoolReserve(size_t n) {
    // A throwing constructor gets no destructor call, so threads already parked are dismissed
    // here; destroying a std::thread that is still joinable would end the program.
    try {
      for (size_t i = 0; i < n; ++i) parked_.push_back(park());
    } catch (...) {
      release();
      throw;
    }
  }
  ~PoolReserve() { release(); }
  PoolReserve(const PoolReserve&) = delete;
  PoolReserve& operator=(const PoolReserve&) = delete;

  // Called by ONNX Runtime with the reserve as its options pointer. When no thread can be had it
  // answers null, so ThreadUnavailable does not travel through the C interface.
  static OrtCustomThreadHandle create(void* options, OrtThreadWorkerFn work, void* param) {
    auto* self = static_cast<PoolReserve*>(options);
    std::unique_ptr<PoolThread> t;
    {
      // The reserve's lock covers only taking a thread off the list; the hand-over below uses that
      // thread's own lock.
      std::lock_guard g(self->mutex_);
      if (!self->parked_.empty()) {
        t = std::move(self->parked_.back());
        self->parked_.pop_back();
      }
    }
    try {
      // More than was reserved: made now, as ONNX Runtime would have.
      if (!t) t = park();
    } catch (const util::ThreadUnavailable&) {
      return nullptr;
    }
    {
      // Both fields are set under the lock the thread waits with, so it cannot check its
      // condition, miss the change and then sleep through the notification.
      std::lock_guard g(t->mutex);
      t->work = work;
      t->param = param;
    }
    t->handed.notify_one();
    // Only threads handed over are counted, not parked ones; join() takes each off again after it
    // has ended.
    ++g_pool_threads;
    // Ownership passes to ONNX Runtime as a bare handle and comes back in join(), the counterpart
    // that turns it into a unique_ptr again.
    return reinterpret_cast<OrtCustomThreadHandle>(t.release());
  }

  // Waits for the worker function to return and then frees the PoolThread when t goes out of
  // scope. It needs no reserve, which by then is usually gone.
  static void join(OrtCustomThreadHandle handle) {
    std::unique_ptr<PoolThread> t(reinterpret_cast<PoolThread*>(const_cast<OrtCustomHandleType*>(handle)));
    t->thread.join();
    --g_pool_threads;
  }

 private:
  // At the priority of the thread that loads the model, as threads ONNX Runtime makes itself.
  static std::unique_ptr<PoolThread> park() {
    auto t = std::make_unique<PoolThread>();
    // The raw pointer stays valid when the unique_ptr is moved around, since only the pointer
    // moves and not the PoolThread.
    auto body = [raw = t.get()] {
      std::unique_lock l(raw->mutex);
      // The condition is tested before sleeping, so work handed over before the thread gets here
      // is not lost.
      raw->handed.wait(l, [raw] { return raw->work != nullptr || raw->quit; });
      // No work means the wake-up was for quit, and the thread ends without having run anything.
      if (!raw->work) return;
      const OrtThreadWorkerFn work = raw->work;
      void* const param = raw->param;
      // The worker function may run as long as the session's pool exists, so the lock is dropped
      // first.
      l.unlock();
      work(param);
    };
    t->thread = util::this_thread_serves() ? util::start_serving_thread("onnx-pool", body)
                                           : util::start_thread("onnx-pool", body);
    return t;
  }

  // Takes the list over under the lock and joins outside it. A second call, or one after all
  // threads were handed over, finds the list empty and does nothing.
  void release() {
    std::vector<std::unique_ptr<PoolThread>> left;
    {
      std::lock_guard g(mutex_);
      left.swap(parked_);
    }
    for (auto& t : left) {
      {
        std::lock_guard g(t->mutex);
        // Set under the thread's lock for the same reason as work in create(): the waiting thread
        // must not miss it.
        t->quit = true;
      }
      t->handed.notify_one();
      t->thread.join();
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<PoolThread>> parked_;
};

// The pool threads a session of these options asks for: ONNX Runtime's intra-op pool has one
// thread fewer than the count (its default count is the physical cores, at most the logical
// ones), and a parallel session an inter-op pool as well.
size_t pool_threads_for(const SessionOptions& options) {
  // hardware_concurrency() may return 0 when the count is unknown; raising it to 1 keeps the
  // subtractions below from wrapping around to a huge size_t.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t intra = options.intra_op_threads ? size_t(std::max(1, *options.intra_op_threads)) : cores;
  // With 4 intra-op threads the answer is 3. A parallel session with 2 inter-op threads adds 1 and
  // gives 4. When the sequential option is unset, no inter-op pool is counted.
  size_t n = intra - 1;
  if (options.sequential && !*options.sequential)
    n += (options.inter_op_threads ? size_t(std::max(1, *options.inter_op_threads)) : cores) - 1;
  return n;
}

util::OncePerStretch& one_thread_notes() {
  static auto* notes = new util::OncePerStretch();  // never destroyed: sessions outlive statics
  return *notes;
}

// /proc/self/exe is Linux's link to the running program. If it cannot be read the result is an
// empty path, which ort_library_candidates() checks for.
fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Guards both the chosen path and the shared library below.
std::mutex g_library_mutex;
std::optional<fs::path> g_library_path;
std::shared_ptr<OrtLibrary> g_library;

}  // namespace

// Codes arrive by a cast from the library's integers, so a value outside the listed cases is
// possible; it falls through to "tensor(undefined)".
std::string type_text(ElementType type) {
  switch (type) {
    case ElementType::Float: return "tensor(float)";
    case ElementType::UInt8: return "tensor(uint8)";
    case ElementType::Int8: return "tensor(int8)";
    case ElementType::UInt16: return "tensor(uint16)";
    case ElementType::Int16: return "tensor(int16)";
    case ElementType::Int32: return "tensor(int32)";
    case ElementType::Int64: return "tensor(int64)";
    case ElementType::String: return "tensor(string)";
    case ElementType::Bool: return "tensor(bool)";
    case ElementType::Float16: return "tensor(float16)";
    case ElementType::Double: return "tensor(double)";
    case ElementType::UInt32: return "tensor(uint32)";
    case ElementType::UInt64: return "tensor(uint64)";
    case ElementType::Undefined: break;
  }
  return "tensor(undefined)";
}

// Zero means the type cannot be held as plain bytes. Callers use it as a test: run() and
// to_tensor() refuse such types, and Tensor::count() avoids dividing by it. Codes that are not
// listed give 0 as well.
size_t element_size(ElementType type) {
  switch (type) {
    case ElementType::UInt8:
    case ElementType::Int8:
    case ElementType::Bool: return 1;
    case ElementType::UInt16:
    case ElementType::Int16:
    case ElementType::Float16: return 2;
    case ElementType::Float:
    case ElementType::Int32:
    case ElementType::UInt32: return 4;
    case ElementType::Int64:
    case ElementType::UInt64:
    case ElementType::Double: return 8;
    case ElementType::String:
    case ElementType::Undefined: break;
  }
  return 0;
}

// ---- Tensor ----

Tensor::Tensor(ElementType type, std::vector<int64_t> shape) : type_(type), shape_(std::move(shape)) {
  // Starting from 1 gives a scalar, whose shape is empty, one element, while a single 0 dimension
  // makes the tensor empty. Shape {2, 3} of Float gives 6 elements and 24 zeroed bytes.
  size_t n = 1;
  for (int64_t d : shape_) {
    if (d < 0) throw std::invalid_argument("a tensor dimension cannot be negative");
    n *= static_cast<size_t>(d);
  }
  bytes_.assign(n * element_size(type), std::byte{0});
}

// Derived from the stored bytes and not from the shape, so a type of size 0 counts no elements
// whatever its shape says.
size_t Tensor::count() const {
  size_t size = element_size(type_);
  return size == 0 ? 0 : bytes_.size() / size;
}

namespace {
// Only the number of elements is compared, so T must be as wide as the element type: callers pass
// uint16_t for Float16 and uint8_t for Bool. A wider T would copy past the tensor's end.
template <class T>
Tensor filled(ElementType type, std::vector<int64_t> shape, std::span<const T> values) {
  Tensor t(type, std::move(shape));
  if (t.count() != values.size())
    throw std::invalid_argument("tensor values do not match its shape");
  if (!values.empty()) std::memcpy(t.data(), values.data(), values.size_bytes());
  return t;
}
}  // namespace

Tensor Tensor::of_floats(std::vector<int64_t> shape, std::span<const float> values) {
  return filled(ElementType::Float, std::move(shape), values);
}

// Narrows each float to 16 bits, so values come back from to_floats() only as precise as a half
// can hold.
Tensor Tensor::of_float16(std::vector<int64_t> shape, std::span<const float> values) {
  std::vector<uint16_t> halves;
  halves.reserve(values.size());
  for (float v : values) halves.push_back(util::float_to_half(v));
  return filled<uint16_t>(ElementType::Float16, std::move(shape), halves);
}

Tensor Tensor::of_int64(std::vector<int64_t> shape, std::span<const int64_t> values) {
  return filled(ElementType::Int64, std::move(shape), values);
}

Tensor Tensor::of_int32(std::vector<int64_t> shape, std::span<const int32_t> values) {
  return filled(ElementType::Int32, std::move(shape), values);
}

Tensor Tensor::of_bools(std::vector<int64_t> shape, const std::vector<bool>& values) {
  // std::vector<bool> packs its values and has no array of bytes to copy from, so each one is
  // first widened to a byte of 0 or 1.
  std::vector<uint8_t> bytes(values.begin(), values.end());
  return filled<uint8_t>(ElementType::Bool, std::move(shape), bytes);
}

// Accepts the two types that widen to float without loss and throws for others, integers and
// doubles included, instead of converting them.
std::vector<float> Tensor::to_floats() const {
  if (type_ == ElementType::Float) {
    auto v = view<float>();
    return {v.begin(), v.end()};
  }
  if (type_ == ElementType::Float16) {
    std::vector<float> out;
    for (uint16_t h : view<uint16_t>()) out.push_back(util::half_to_float(h));
    return out;
  }
  throw std::invalid_argument(type_text(type_) + " is not a float tensor");
}

// Int32 is widened to 64 bits; every other type but Int64 throws.
std::vector<int64_t> Tensor::to_int64() const {
  if (type_ == ElementType::Int64) {
    auto v = view<int64_t>();
    return {v.begin(), v.end()};
  }
  if (type_ == ElementType::Int32) {
    auto v = view<int32_t>();
    return {v.begin(), v.end()};
  }
  throw std::invalid_argument(type_text(type_) + " is not an integer tensor");
}

std::vector<bool> Tensor::to_bools() const {
  if (type_ != ElementType::Bool) throw std::invalid_argument(type_text(type_) + " is not a bool tensor");
  std::vector<bool> out;
  for (uint8_t b : view<uint8_t>()) out.push_back(b != 0);
  return out;
}

// ---- OrtLibrary ----

void keep_runtime_files_out_of_home() {
  // ONNX Runtime 1.2x on Linux writes a device id and a telemetry database under
  // $XDG_CACHE_HOME (else ~/.cache)/Microsoft/DeveloperTools/.onnxruntime/ when an environment
  // is created, unless ORT_DISABLE_TELEMETRY is "1". Its C API's DisableTelemetryEvents takes
  // that environment, so it comes too late to stop the files. Any other value (a user's "0")
  // is overridden: the agent writes nothing outside its own folders.
  const char* now = std::getenv(TELEMETRY_SWITCH);
  // Nothing is written when the value is already "1". That matters on later calls, because setenv
  // may clash with a getenv in another thread.
  if (now == nullptr || std::strcmp(now, "1") != 0) setenv(TELEMETRY_SWITCH, "1", 1);
}

// Returns a library object in either case: the first candidate that passes every step below, or
// one with no table and a reason that lists why each candidate failed. Callers must therefore ask
// available() and not test for null.
std::shared_ptr<OrtLibrary> OrtLibrary::open(const std::vector<fs::path>& candidates) {
  std::shared_ptr<OrtLibrary> lib(new OrtLibrary());
  std::vector<std::string> tried;
  // The agent's main has set this before any thread started; other programs get it here.
  keep_runtime_files_out_of_home();
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The overload with an error code does not throw, so a path that cannot be examined is noted
    // as missing and the search goes on.
    if (!fs::exists(candidate, ec)) {
      tried.push_back(candidate.string() + " (missing)");
      continue;
    }
    // The library stays loaded for the life of the process: ONNX Runtime keeps threads and
    // global state that do not survive dlclose.
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* err = dlerror();
      tried.push_back(candidate.string() + " (" + (err ? err : "cannot load") + ")");
      continue;
    }
    // Finding the entry point by name tells ONNX Runtime from some other library that happened to
    // load.
    auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(handle, "OrtGetApiBase"));
    if (get_base == nullptr) {
      tried.push_back(candidate.string() + " (no OrtGetApiBase: not ONNX Runtime)");
      continue;
    }
    const OrtApiBase* base = get_base();
    // Read before the table is requested, so that a library too old to supply it can still be
    // named by version in the message.
    std::string version = base->GetVersionString();
    const OrtApiTable* api = base->GetApi(ORT_API_VERSION);
    if (api == nullptr) {
      tried.push_back(candidate.string() + " (version " + version + " is older than 1." +
                      std::to_string(ORT_API_VERSION) + ")");
      continue;
    }
    OrtEnv* env = nullptr;
    Status status = api->CreateEnv(LOGGING_LEVEL_ERROR, "reelkit", &env);
    if (status != nullptr) {
      // The message is copied into the list before the status that owns it is released.
      tried.push_back(candidate.string() + " (" + api->GetErrorMessage(status) + ")");
      api->ReleaseStatus(status);
      continue;
    }
    // Fields are set only after the environment exists, so a candidate that failed leaves nothing
    // behind in lib.
    lib->api_ = api;
    lib->env_ = env;
    lib->path_ = candidate;
    lib->version_ = version;
    return lib;
  }
  std::ostringstream reason;
  reason << "ONNX Runtime (" << ORT_LIBRARY_NAME << ") could not be loaded, so models that need it "
         << "are unavailable; run scripts/setup to install it. Tried: ";
  if (tried.empty()) reason << "no location";
  for (size_t i = 0; i < tried.size(); ++i) reason << (i ? "; " : "") << tried[i];
  lib->reason_ = reason.str();
  return lib;
}

// Sessions hold a shared pointer to the library, so this runs only after the last of them is gone.
// An object that never loaded has nothing to release.
OrtLibrary::~OrtLibrary() {
  if (api_ != nullptr && env_ != nullptr)
    static_cast<const OrtApiTable*>(api_)->ReleaseEnv(static_cast<OrtEnv*>(env_));
}

std::vector<std::string> OrtLibrary::available_providers() const {
  if (!available()) throw OrtUnavailable(reason_);
  auto api = static_cast<const OrtApiTable*>(api_);
  char** list = nullptr;
  int count = 0;
  check(api, api->GetAvailableProviders(&list, &count));
  // The names are copied because the list belongs to the library and is handed back on the next
  // line.
  std::vector<std::string> names(list, list + count);
  check(api, api->ReleaseAvailableProviders(list, count));
  return names;
}

// Checks availability on the caller's own thread, then leaves the loading to open_here().
// shared_from_this() works because open() creates the object in a shared_ptr.
std::shared_ptr<Session> OrtLibrary::open_session(const fs::path& model,
                                                  const SessionOptions& options) const {
  if (!available()) throw OrtUnavailable(reason_);
  // A load cannot be interrupted once ONNX Runtime has it. A caller that may have to stop at
  // once (the search warm-up) walks away from it instead: the load then runs on a helper that
  // owns its copies of the path and options and keeps this library alive.
  return util::walk_away_from<std::shared_ptr<Session>>(
      [self = shared_from_this(), model, options] { return self->open_here(model, options); });
}

// Fills the session options first, then adds providers, reserves pool threads, creates the session
// and finally wraps it. The thread functions must be in the options before CreateSession, which is
// where the pools are made.
std::shared_ptr<Session> OrtLibrary::open_here(const fs::path& model, const SessionOptions& options) const {
  auto api = static_cast<const OrtApiTable*>(api_);
  OrtSessionOptions* so = nullptr;
  check(api, api->CreateSessionOptions(&so));
  // Releases the options on every way out, whether by return or by a throw from check(). The
  // session does not need them after it has been created.
  struct Guard {
    const OrtApiTable* api;
    OrtSessionOptions* so;
    ~Guard() { api->ReleaseSessionOptions(so); }
  } guard{api, so};
  // An option left unset makes no call at all, so ONNX Runtime's own default stays in force.
  if (options.intra_op_threads) check(api, api->SetIntraOpNumThreads(so, *options.intra_op_threads));
  if (options.inter_op_threads) check(api, api->SetInterOpNumThreads(so, *options.inter_op_threads));
  if (options.cpu_mem_arena)
    check(api, *options.cpu_mem_arena ? api->EnableCpuMemArena(so) : api->DisableCpuMemArena(so));
  if (options.mem_pattern)
    check(api, *options.mem_pattern ? api->EnableMemPattern(so) : api->DisableMemPattern(so));
  if (options.optimization)
    check(api, api->SetSessionGraphOptimizationLevel(so, static_cast<int>(*options.optimization)));
  if (options.sequential)
    check(api, api->SetSessionExecutionMode(so, *options.sequential ? EXECUTION_SEQUENTIAL
                                                                    : EXECUTION_PARALLEL));
  if (options.log_severity) check(api, api->SetSessionLogSeverityLevel(so, *options.log_severity));
  std::vector<std::string> providers;
  for (const auto& provider : options.providers) {
    // The CPU provider is ONNX Runtime's built-in fallback, so it is not appended; it is added
    // once at the end of the reported names. Others are appended in the caller's order, which is
    // their order of preference.
    if (provider.name == "CPUExecutionProvider") continue;
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [k, v] : provider.options) {
      // These pointers refer to strings inside options, which outlives the call.
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    check(api, api->SessionOptionsAppendExecutionProvider(
                   so, short_provider_name(provider.name).c_str(), keys.data(), values.data(),
                   keys.size()));
    providers.push_back(provider.name);
  }
  providers.push_back("CPUExecutionProvider");
  // Declared outside the try block because CreateSession calls create() with this object's
  // address; it has to live until that call has returned. Threads the session did not take are
  // dismissed when the function ends.
  std::optional<PoolReserve> reserve;
  if (const size_t wanted = pool_threads_for(options)) {
    try {
      // Comes before the three settings, so when threads run short the options still hold no
      // custom thread functions.
      reserve.emplace(wanted);
      check(api, api->SessionOptionsSetCustomCreateThreadFn(so, &PoolReserve::create));
      check(api, api->SessionOptionsSetCustomThreadCreationOptions(so, &*reserve));
      check(api, api->SessionOptionsSetCustomJoinThreadFn(so, &PoolReserve::join));
    } catch (const util::ThreadUnavailable& e) {
      // One intra-op thread and sequential execution need no pool, the case for which
      // pool_threads_for() gives 0, so the session can be created without any new thread.
      check(api, api->SetIntraOpNumThreads(so, 1));
      check(api, api->SetSessionExecutionMode(so, EXECUTION_SEQUENTIAL));
      size_t left_out = 0;
      // Limits how often the warning appears; left_out receives the number of models passed over
      // in silence, which the next message reports.
      if (one_thread_notes().say("one thread", &left_out))
        util::get_logger("reelkit.providers.onnx_runtime")
            ->warn("{} runs on one thread: no thread for its pool to be had ({}){}", model.filename().string(),
                   e.what(),
                   left_out ? " (and " + std::to_string(left_out) + " more models since this was last said)" : "");
    }
  }
  OrtSession* session = nullptr;
  check(api, api->CreateSession(static_cast<const OrtEnv*>(env_), model.c_str(), so, &session));
  OrtMemoryInfo* memory = nullptr;
  Status status = api->CreateCpuMemoryInfo(ALLOCATOR_ARENA, MEM_TYPE_DEFAULT, &memory);
  if (status != nullptr) {
    // Nothing owns the session yet, so it is released by hand before check() throws.
    api->ReleaseSession(session);
    check(api, status);
  }
  try {
    return std::make_shared<OrtSessionImpl>(shared_from_this(), api, session, memory,
                                            std::move(providers));
  } catch (...) {
    // The constructor reads metadata; on failure nothing else owns these.
    api->ReleaseSession(session);
    api->ReleaseMemoryInfo(memory);
    throw;
  }
}

// Counts threads now in the hands of ONNX Runtime, across all sessions; threads still parked in a
// reserve are left out.
size_t ort_pool_threads() { return g_pool_threads.load(); }

// A path that was set replaces the whole search. Otherwise, for a program in /opt/app/bin, the
// order is /opt/app/deps, /opt/app/bin/deps and then build/deps, which is relative to the working
// directory.
std::vector<fs::path> ort_library_candidates() {
  std::lock_guard lock(g_library_mutex);
  if (g_library_path) return {*g_library_path};
  std::vector<fs::path> out;
  fs::path dir = program_dir();
  if (!dir.empty()) {
    out.push_back(dir.parent_path() / "deps" / ORT_LIBRARY_NAME);
    out.push_back(dir / "deps" / ORT_LIBRARY_NAME);
  }
  out.push_back(fs::path("build") / "deps" / ORT_LIBRARY_NAME);
  return out;
}

// Has no effect once the shared library exists, even if that one failed to load, so it must be
// called before the first ort_library().
void set_ort_library_path(const fs::path& path) {
  std::lock_guard lock(g_library_mutex);
  if (!g_library) g_library_path = path;
}

// The result of the first opening is kept for the life of the process, a failed one included, so a
// library installed later is not noticed until a restart.
std::shared_ptr<OrtLibrary> ort_library() {
  {
    std::lock_guard lock(g_library_mutex);
    if (g_library) return g_library;
  }
  // Runs without the lock, because ort_library_candidates() takes the same mutex, which cannot be
  // locked twice by one thread.
  auto lib = OrtLibrary::open(ort_library_candidates());
  std::lock_guard lock(g_library_mutex);
  // Two threads may both have opened the library by now. The first to get here stores and logs its
  // own; the other drops its copy and returns the stored one.
  if (!g_library) {
    g_library = lib;
    auto log = util::get_logger("reelkit.providers.onnx_runtime");
    if (lib->available())
      log->info("ONNX Runtime {} loaded from {}", lib->version(), lib->path().string());
    else
      log->warn("{}", lib->reason());
  }
  return g_library;
}

}  // namespace reelkit::models
