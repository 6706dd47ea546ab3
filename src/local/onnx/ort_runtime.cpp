// The ONNX Runtime loader and session: dlopen, the API table of the version we were built with, sessions and
// one run. The library stays loaded for the life of the process, as does its one environment.
#include "local/onnx/ort_runtime.h"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/runtime/usable_cores.h"

namespace travik::local::onnx {

namespace {

// Finds ONNX Runtime at run time, then opens sessions and runs them through its C function table.
// runtime() loads the library on first need and shares one Runtime with every session. open()
// builds a session and records the graph's input and output names, which run_first_output later
// uses to pair inputs by position. Each C call reports failure through a status object that must
// be released, which take_message does while copying its text. The output tensor is handed to the
// caller without copying its numbers.
constexpr const char* kInstallHint =
    "install it with `pip install onnxruntime` (1.21 or newer), or set TRAVIK_ONNXRUNTIME_LIB to the path of "
    "libonnxruntime.so";

// Created once per successful load and never deleted, so plain pointers to it can be kept
// anywhere.
struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::string version;
};

// Guards both g_hint and g_loaded.
std::mutex g_mutex;
std::optional<std::filesystem::path> g_hint;
std::optional<Result<Runtime*, std::string>> g_loaded;  // the first successful load, kept for good

// Opens one candidate, asks it for the function table of the API version in the headers, and
// creates the environment. Any failure comes back as text, so that runtime() can try the next
// candidate.
Result<Runtime*, std::string> load_from(const std::string& path) {
  // RTLD_NOW resolves all symbols immediately, so an unusable library fails here rather than in
  // the middle of a run; RTLD_LOCAL keeps its symbols from satisfying those of libraries loaded
  // later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return fail(fmt::format("ONNX Runtime library could not be loaded ({}); {}", why ? why : path, kInstallHint));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(library, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  if (base == nullptr) {
    dlclose(library);
    return fail(fmt::format("{} is not an ONNX Runtime library (no OrtGetApiBase); {}", path, kInstallHint));
  }
  const char* version = base->GetVersionString ? base->GetVersionString() : "unknown";
  // A library older than the requested API version returns null here, while a newer one still
  // serves the older table.
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    dlclose(library);
    return fail(
        fmt::format("ONNX Runtime {} at {} is too old: API version {} is needed; upgrade it with "
                    "`pip install -U onnxruntime`",
                    version, path, ORT_API_VERSION));
  }
  OrtEnv* env = nullptr;
  if (OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "travik", &env)) {
    std::string text = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    return fail(fmt::format("ONNX Runtime environment could not be created: {}", text));
  }
  // Never unloaded: sessions and the environment live until the process ends.
  return new Runtime{api, env, version};
}

// The lock is held for the whole load, so threads arriving together wait for one attempt instead
// of loading twice. Only success is remembered; after a failure the next call tries again, with
// the environment variable and hint as they then stand.
Result<Runtime*, std::string> runtime() {
  std::lock_guard lock(g_mutex);
  if (g_loaded && *g_loaded) return *g_loaded;
  std::vector<std::string> candidates;
  // When set, the variable is the only candidate: neither the hint nor the system library is tried
  // if it fails.
  if (const char* env = std::getenv("TRAVIK_ONNXRUNTIME_LIB"); env != nullptr && *env != '\0') {
    candidates.emplace_back(env);
  } else {
    if (g_hint) candidates.push_back(g_hint->string());
    candidates.emplace_back("libonnxruntime.so.1");  // a system-wide install
  }
  std::string first_error;
  for (const std::string& candidate : candidates) {
    auto loaded = load_from(candidate);
    if (loaded) {
      g_loaded = loaded;
      return loaded;
    }
    // The first error is the one reported, so a hinted path's failure is not hidden behind that of
    // the system library.
    if (first_error.empty()) first_error = loaded.error();
  }
  if (candidates.size() > 1 && !g_hint) {
    first_error = fmt::format("ONNX Runtime library not found; {}", kInstallHint);
  }
  return fail(first_error);
}

// Copies the text before releasing the status, because the message belongs to the status. `status`
// must not be null.
std::string take_message(const OrtApi* api, OrtStatus* status) {
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return text;
}

}  // namespace

// Has an effect only until a load succeeds, since runtime() then returns the kept result without
// looking at the hint.
void set_runtime_library_hint(std::filesystem::path path) {
  std::lock_guard lock(g_mutex);
  g_hint = std::move(path);
}

// Loads the library if that has not happened yet, so it can be slow and can fail.
Result<std::string, std::string> runtime_version() {
  auto loaded = runtime();
  if (!loaded) return fail(loaded.error());
  return (*loaded)->version;
}

// Owns the C objects of one session. Each may still be null, so a session abandoned halfway
// through open() releases just what it had created.
struct InferenceSession::Handles {
  const OrtApi* api = nullptr;
  ::OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  ~Handles() {
    if (memory) api->ReleaseMemoryInfo(memory);
    if (session) api->ReleaseSession(session);
  }
};

// Defined here because Handles is a complete type only in this file.
InferenceSession::~InferenceSession() = default;

// Every early return destroys `result`, and with it whatever its handles already hold.
Result<std::unique_ptr<InferenceSession>, std::string> InferenceSession::open(const std::filesystem::path& model) {
  auto loaded = runtime();
  if (!loaded) return fail(loaded.error());
  const OrtApi* api = (*loaded)->api;
  std::unique_ptr<InferenceSession> result(new InferenceSession());
  result->handles_ = std::make_unique<Handles>();
  result->handles_->api = api;
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* status = api->CreateSessionOptions(&options)) return fail(take_message(api, status));
  // One status is carried through the next steps, each skipped once it is set, so the options are
  // released at a single place whether or not the session opened.
  OrtStatus* status = api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL);
  // A run's threads, the calling one among them: as many as the cores this process may use. Left to itself, ONNX
  // Runtime starts one per core of the machine, whatever the affinity or CPU quota allows.
  if (status == nullptr) status = api->SetIntraOpNumThreads(options, static_cast<int>(runtime::usable_cores()));
  if (status == nullptr) {
    status = api->CreateSession((*loaded)->env, model.c_str(), options, &result->handles_->session);
  }
  api->ReleaseSessionOptions(options);
  if (status) return fail(take_message(api, status));
  if (OrtStatus* s = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &result->handles_->memory)) {
    return fail(take_message(api, s));
  }
  // The default allocator belongs to ONNX Runtime and is not released here.
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* s = api->GetAllocatorWithDefaultOptions(&allocator)) return fail(take_message(api, s));
  auto names = [&](bool inputs) -> Result<std::vector<std::string>, std::string> {
    std::size_t count = 0;
    ::OrtSession* session = result->handles_->session;
    OrtStatus* s = inputs ? api->SessionGetInputCount(session, &count) : api->SessionGetOutputCount(session, &count);
    if (s) return fail(take_message(api, s));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      s = inputs ? api->SessionGetInputName(session, i, allocator, &name)
                 : api->SessionGetOutputName(session, i, allocator, &name);
      if (s) return fail(take_message(api, s));
      // The name is allocated by ONNX Runtime, so it is copied and then freed with the same
      // allocator. A failure to free is ignored, but its status still has to be released.
      out.emplace_back(name);
      if (OrtStatus* freed = api->AllocatorFree(allocator, name)) api->ReleaseStatus(freed);
    }
    return out;
  };
  auto inputs = names(true);
  if (!inputs) return fail(inputs.error());
  auto outputs = names(false);
  if (!outputs) return fail(outputs.error());
  result->input_names_ = std::move(*inputs);
  result->output_names_ = std::move(*outputs);
  return result;
}

// The matrices must come in the order the graph declares its inputs, as they are matched by
// position and not by name. Only the first declared output is requested.
Result<FloatTensor, InferenceSession::RunError> InferenceSession::run_first_output(
    std::span<const Int64Matrix> inputs) const {
  const OrtApi* api = handles_->api;
  if (output_names_.empty()) return fail(RunError{RunStage::NoOutput, 0, "the graph declares no outputs"});
  if (inputs.size() != input_names_.size()) {
    return fail(RunError{RunStage::Run, 0,
                         fmt::format("the graph declares {} inputs, {} given", input_names_.size(), inputs.size())});
  }
  // Starts all null, so release_all can be called at any point while the tensors are being made.
  std::vector<OrtValue*> values(inputs.size(), nullptr);
  auto release_all = [&] {
    for (OrtValue* v : values) {
      if (v) api->ReleaseValue(v);
    }
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Int64Matrix& m = inputs[i];
    const std::int64_t shape[2] = {m.rows, m.cols};
    // A 2 by 3 matrix must hold exactly 6 values. ONNX Runtime is given the raw buffer, so a shape
    // larger than the buffer would make it read past the end.
    if (m.rows < 0 || m.cols < 0 || static_cast<std::size_t>(m.rows * m.cols) != m.values.size()) {
      release_all();
      return fail(
          RunError{RunStage::Input, i, fmt::format("{} values do not make [{}, {}]", m.values.size(), m.rows, m.cols)});
    }
    // The tensor only borrows the caller's buffer; ONNX Runtime reads it, never writes it.
    void* data = const_cast<std::int64_t*>(m.values.data());
    if (OrtStatus* s =
            api->CreateTensorWithDataAsOrtValue(handles_->memory, data, m.values.size() * sizeof(std::int64_t), shape,
                                                2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &values[i])) {
      release_all();
      return fail(RunError{RunStage::Input, i, take_message(api, s)});
    }
  }
  std::vector<const char*> input_names;
  for (std::size_t i = 0; i < inputs.size(); ++i) input_names.push_back(input_names_[i].c_str());
  const char* output_name = output_names_[0].c_str();
  // Left null so that ONNX Runtime allocates the output itself, with whatever shape the run
  // produces.
  OrtValue* output = nullptr;
  OrtStatus* s =
      api->Run(handles_->session, nullptr, input_names.data(), values.data(), values.size(), &output_name, 1, &output);
  // The inputs are finished with once Run returns, so they are released before the status is
  // looked at, on success and failure alike.
  release_all();
  if (s) return fail(RunError{RunStage::Run, 0, take_message(api, s)});
  // From here on the output must be released on every failure, which this does until
  // `tensor.owner` takes it over.
  auto fail_output = [&](std::string text) -> Result<FloatTensor, RunError> {
    api->ReleaseValue(output);
    return fail(RunError{RunStage::Output, 0, std::move(text)});
  };
  if (output == nullptr) return fail(RunError{RunStage::NoOutput, 0, "the run gave no output"});
  int is_tensor = 0;
  if (OrtStatus* e = api->IsTensor(output, &is_tensor)) return fail_output(take_message(api, e));
  if (!is_tensor) return fail_output("the first output is not a tensor");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* e = api->GetTensorTypeAndShape(output, &info)) return fail_output(take_message(api, e));
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0;
  std::size_t count = 0;
  // Later queries are skipped after a failure, so `info` is released once below and `e` holds the
  // first error.
  OrtStatus* e = api->GetTensorElementType(info, &type);
  if (!e) e = api->GetDimensionsCount(info, &rank);
  FloatTensor tensor;
  tensor.shape.resize(rank);
  if (!e) e = api->GetDimensions(info, tensor.shape.data(), rank);
  if (!e) e = api->GetTensorShapeElementCount(info, &count);
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (e) return fail_output(take_message(api, e));
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return fail_output(
        fmt::format("the first output holds elements of type {}, not 32-bit floats", static_cast<int>(type)));
  }
  float* data = nullptr;
  // With no elements, as for shape [0, 384], `values` stays an empty span and no data pointer is
  // requested.
  if (count > 0) {
    if (OrtStatus* g = api->GetTensorMutableData(output, reinterpret_cast<void**>(&data))) {
      return fail_output(take_message(api, g));
    }
    tensor.values = std::span<const float>(data, count);
  }
  // `values` points into the output's own memory, so it is valid only while `owner` or a copy of
  // it lives. The deleter can keep the bare `api` pointer because the library is never unloaded
  // after a successful load.
  tensor.owner =
      std::shared_ptr<void>(output, [api](void* value) { api->ReleaseValue(static_cast<OrtValue*>(value)); });
  return tensor;
}

}  // namespace travik::local::onnx
