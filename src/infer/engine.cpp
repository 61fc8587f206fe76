/*
 * Drives an ONNX Runtime session through its C API. create sets the session options (layout-level
 * graph optimisation, four intra-op threads), loads the model from the verified bytes or else from
 * a path, and records the session's declared input and output names. run builds six input tensors
 * outside the lock, then takes the session lock, counts the run and asks for every declared
 * output. The output_* helpers find an output by name in RunOutputs, check that it is a CPU float
 * tensor and copy it into vectors, which run gathers into a ModelOutput. Runtime objects are held
 * by unique_ptr deleters, so every return path releases them.
 */
#include "infer/engine.h"

#include <array>
#include <limits>
#include <memory>
#include <system_error>

#include "infer/ort_env.h"
#include "infer/outputs.h"
#include "infer/predict.h"

namespace infer {
namespace {

constexpr int INTRA_OP_THREADS = 4;

// The deleter calls the release function picked by pointer-to-member from the OrtApi table. A null
// pointer is skipped, so a unique_ptr that never received an object releases nothing.
template <typename T, void (*OrtApi::*Release)(T*)>
struct OrtDeleter {
  void operator()(T* p) const {
    if (p) (ort::api()->*Release)(p);
  }
};
using OptionsPtr = std::unique_ptr<OrtSessionOptions, OrtDeleter<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using SessionPtr = std::unique_ptr<OrtSession, OrtDeleter<OrtSession, &OrtApi::ReleaseSession>>;
using MemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, OrtDeleter<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>>;
using ValuePtr = std::unique_ptr<OrtValue, OrtDeleter<OrtValue, &OrtApi::ReleaseValue>>;
using TypeShapePtr =
    std::unique_ptr<OrtTensorTypeAndShapeInfo, OrtDeleter<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>>;

core::Error runtime_error(OrtStatus* st) { return ort::take_error(st); }

// Reads the declared input or output names of a session.
core::Result<std::vector<std::string>> session_names(OrtSession* session, bool outputs) {
  // Each name the runtime allocates is copied into a std::string at once and then handed back with
  // AllocatorFree. A failure to free is turned into a message that is discarded, and the names
  // gathered so far are still returned.
  const OrtApi* a = ort::api();
  OrtAllocator* alloc = nullptr;
  if (OrtStatus* st = a->GetAllocatorWithDefaultOptions(&alloc)) return runtime_error(st);
  size_t count = 0;
  // The same code serves inputs and outputs; `outputs` chooses which count and name getters are
  // called.
  if (OrtStatus* st = outputs ? a->SessionGetOutputCount(session, &count) : a->SessionGetInputCount(session, &count))
    return runtime_error(st);
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    OrtStatus* st = outputs ? a->SessionGetOutputName(session, i, alloc, &name)
                            : a->SessionGetInputName(session, i, alloc, &name);
    if (st) return runtime_error(st);
    names.emplace_back(name);
    if (OrtStatus* fst = a->AllocatorFree(alloc, name)) ort::take_message(fst);
  }
  return names;
}

// Formats a shape for error messages, e.g. {1, 512} gives "[1, 512]" and an empty shape gives
// "[]".
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// One input tensor over its own copy of the data, which must fill the shape exactly.
template <typename T>
struct InputTensor {
  // The runtime tensor points into this buffer and does not own it. `value` is declared last, so
  // it is destroyed before the data it refers to.
  std::vector<T> data;
  std::vector<int64_t> shape;
  ValuePtr value;
};

template <typename T>
core::Result<InputTensor<T>> make_input(const OrtMemoryInfo* mem, const std::vector<T>& source,
                                        std::vector<int64_t> shape, ONNXTensorElementDataType type) {
  // The expected count is the product of the dimensions, e.g. {1, 512} needs 512 elements. A
  // source of any other length is refused with InvalidInput before the runtime is called.
  size_t expected = 1;
  for (int64_t d : shape) expected *= static_cast<size_t>(d);
  if (source.size() != expected)
    return core::Error(core::ErrorKind::InvalidInput, "Cannot create a tensor from raw data; shape " + shape_text(shape) + " (" +
                       std::to_string(expected) + " elements) is different from the length of the data provided (" +
                       std::to_string(source.size()) + " elements)");
  // Copies the source, so the tensor's buffer belongs to this value and not to the caller's input.
  InputTensor<T> t{source, std::move(shape), nullptr};
  OrtValue* v = nullptr;
  if (OrtStatus* st = ort::api()->CreateTensorWithDataAsOrtValue(mem, t.data.data(), t.data.size() * sizeof(T),
                                                                  t.shape.data(), t.shape.size(), type, &v))
    return runtime_error(st);
  t.value.reset(v);
  // Moving the vector keeps its heap buffer, so the tensor's pointer into `data` stays valid after
  // the return.
  return t;
}

// The token dimension and the per-token flag count, as int64 values for tensor shapes.
constexpr int64_t TOKENS = static_cast<int64_t>(tokenize::MAX_TOKENS);
constexpr int64_t FLAGS = static_cast<int64_t>(tokenize::TOKEN_FLAG_COUNT);

}  // namespace

core::Result<std::vector<float>> output_values(const RunOutputs& outputs, std::string_view name) {
  const std::string context = "output " + std::string(name);
  const OrtApi* a = ort::api();
  const OrtValue* value = nullptr;
  // Walks both lists together and stops at the shorter one. No break, so if a name appears twice
  // the last match wins.
  for (size_t i = 0; i < outputs.names.size() && i < outputs.values.size(); ++i)
    if (outputs.names[i] == name) value = outputs.values[i];
  // A model that does not declare this output cannot go on; the wording is ours.
  if (!value) return core::Error(core::ErrorKind::Corrupt, "the model has no such output").context(context);

  int is_tensor = 0;
  if (OrtStatus* st = a->IsTensor(value, &is_tensor)) return runtime_error(st).context(context);
  if (!is_tensor) return core::Error(core::ErrorKind::Corrupt, "not a tensor").context(context);
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (OrtStatus* st = a->GetTensorTypeAndShape(value, &raw_info)) return runtime_error(st).context(context);
  TypeShapePtr info(raw_info);
  ONNXTensorElementDataType type{};
  if (OrtStatus* st = a->GetTensorElementType(info.get(), &type)) return runtime_error(st).context(context);
  size_t rank = 0;
  if (OrtStatus* st = a->GetDimensionsCount(info.get(), &rank)) return runtime_error(st).context(context);
  std::vector<int64_t> dims(rank);
  if (OrtStatus* st = a->GetDimensions(info.get(), dims.data(), rank)) return runtime_error(st).context(context);
  const OrtMemoryInfo* mem = nullptr;
  if (OrtStatus* st = a->GetTensorMemoryInfo(value, &mem)) return runtime_error(st).context(context);
  OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
  a->MemoryInfoGetDeviceType(mem, &device);
  // The values are read below through a host pointer, so only tensors in CPU memory are accepted.
  if (device != OrtMemoryInfoDeviceType_CPU)
    return core::Error(core::ErrorKind::Unsupported, "Cannot extract from value on device `" + std::to_string(static_cast<int>(device)) +
                       "`, which is not CPU accessible")
        .context(context);
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return core::Error(core::ErrorKind::Corrupt, "expected a tensor of 32-bit floats, got element type " + std::to_string(static_cast<int>(type)))
        .context(context);

  // Multiplies the dimensions, e.g. {1, 512, 2} gives 1024. Any zero or negative dimension yields
  // an empty vector, and a product that would exceed size_t is refused as TooLarge before the
  // multiplication.
  size_t count = 1;
  for (int64_t d : dims) {
    if (d <= 0) {
      count = 0;
      break;
    }
    if (count > std::numeric_limits<size_t>::max() / static_cast<size_t>(d))
      return core::Error(core::ErrorKind::TooLarge, "tensor too large").context(context);
    count *= static_cast<size_t>(d);
  }
  if (count == 0) return std::vector<float>{};
  void* data = nullptr;
  // GetTensorMutableData takes a non-const value. Here the data is only read and copied, so the
  // result stays valid after run releases the output tensors.
  if (OrtStatus* st = a->GetTensorMutableData(const_cast<OrtValue*>(value), &data)) return runtime_error(st).context(context);
  const float* f = static_cast<const float*>(data);
  return std::vector<float>(f, f + count);
}

// Returns the first element, so a tensor of shape [1] or [1, 1] yields its one logit. An empty
// tensor is Corrupt.
core::Result<float> output_scalar(const RunOutputs& outputs, std::string_view name) {
  auto values = HALVESTA_TRY(output_values(outputs, name));
  if (values.empty()) return core::Error(core::ErrorKind::Corrupt, "output " + std::string(name) + " is empty");
  return values.front();
}

// Splits a flat output into rows: row r holds values [r·width, (r+1)·width). For example, 512 rows
// of width 2 need exactly 1024 values, and any other count is Corrupt.
core::Result<std::vector<std::vector<float>>> output_rows(const RunOutputs& outputs, std::string_view name, size_t rows,
                                                          size_t width) {
  auto values = HALVESTA_TRY(output_values(outputs, name));
  const size_t expected = rows * width;
  if (values.size() != expected)
    return core::Error(core::ErrorKind::Corrupt, "output " + std::string(name) + " has " + std::to_string(values.size()) + " values, expected " +
                       std::to_string(expected));
  std::vector<std::vector<float>> out(rows);
  for (size_t r = 0; r < rows; ++r)
    out[r].assign(values.begin() + static_cast<std::ptrdiff_t>(r * width),
                  values.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
  return out;
}

// owner_ is declared before session_, so it is initialised first and session_ can hold
// owner_.get(). On destruction the lock goes first, then the owner releases the session.
Engine::Engine(SessionOwner session, Labels labels, Calibration calibration, std::vector<std::string> inputs,
               std::vector<std::string> outputs)
    : labels_(std::move(labels)),
      calibration_(std::move(calibration)),
      input_names_(std::move(inputs)),
      output_names_(std::move(outputs)),
      owner_(std::move(session)),
      session_("session", owner_.get()) {}

core::Result<std::shared_ptr<Engine>> Engine::create(const Bundle& bundle) {
  return create(ModelSource{bundle.model_path, bundle.model_bytes, bundle.labels, bundle.calibration});
}

core::Result<std::shared_ptr<Engine>> Engine::create(ModelSource source) {
  auto env = HALVESTA_TRY(ort::environment());
  const OrtApi* a = ort::api();

  OrtSessionOptions* raw_options = nullptr;
  if (OrtStatus* st = a->CreateSessionOptions(&raw_options))
    return ort::take_error(st).context("session builder");
  OptionsPtr options(raw_options);
  if (OrtStatus* st = a->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_LAYOUT))
    return ort::take_error(st).context("optimization level");
  if (OrtStatus* st = a->SetIntraOpNumThreads(options.get(), INTRA_OP_THREADS))
    return ort::take_error(st).context("threads");

  const std::string path = source.model_path.string();
  OrtSession* raw_session = nullptr;
  OrtStatus* st = nullptr;
  // With bytes present, the session is built from the in-memory copy. Without them, the path is
  // checked first, so a missing file gives NotFound instead of a runtime error.
  if (source.model_bytes) {
    st = a->CreateSessionFromArray(env, source.model_bytes->data(), source.model_bytes->size(), options.get(),
                                   &raw_session);
  } else {
    std::error_code ec;
    if (!std::filesystem::exists(source.model_path, ec))
      return core::Error(core::ErrorKind::NotFound, "File at `" + path + "` does not exist").context("load " + path);
    st = a->CreateSession(env, source.model_path.c_str(), options.get(), &raw_session);
  }
  if (st) return ort::take_error(st).context("load " + path);
  // From here SessionPtr owns the session, so a failure while reading names below releases it.
  SessionPtr session(raw_session);

  auto inputs = HALVESTA_TRY(session_names(session.get(), false), "load " + path);
  auto outputs = HALVESTA_TRY(session_names(session.get(), true), "load " + path);

  // Ownership passes to SessionOwner, whose deleter is a plain function pointer; a lambda without
  // captures converts to one.
  SessionOwner owner(session.release(), [](OrtSession* s) { ort::api()->ReleaseSession(s); });
  // Uses plain new because the constructor is private, and make_shared could not call it.
  return std::shared_ptr<Engine>(new Engine(std::move(owner), std::move(source.labels), std::move(source.calibration),
                                            std::move(inputs), std::move(outputs)));
}

core::Result<ModelOutput> Engine::run(const tokenize::ModelInput& input) const {
  const OrtApi* a = ort::api();
  OrtMemoryInfo* raw_mem = nullptr;
  // Describes ordinary CPU memory for the input tensors, which wrap vectors owned by this call.
  if (OrtStatus* st = a->CreateMemoryInfo("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault, &raw_mem))
    return runtime_error(st);
  MemoryInfoPtr mem(raw_mem);

  constexpr auto I64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  // Token tensors are [1, TOKENS] and token_flags is [1, TOKENS, FLAGS]. The width of the features
  // tensor follows the input's own length. Any length mismatch fails here, before the lock is
  // taken.
  auto ids = HALVESTA_TRY(make_input(mem.get(), input.input_ids, {1, TOKENS}, I64));
  auto mask = HALVESTA_TRY(make_input(mem.get(), input.attention_mask, {1, TOKENS}, I64));
  auto streams = HALVESTA_TRY(make_input(mem.get(), input.stream_ids, {1, TOKENS}, I64));
  auto urls = HALVESTA_TRY(make_input(mem.get(), input.url_index, {1, TOKENS}, I64));
  auto flags = HALVESTA_TRY(make_input(mem.get(), input.token_flags, {1, TOKENS, FLAGS}, I64));
  auto features = HALVESTA_TRY(make_input(mem.get(), input.structural_features,
                                          {1, static_cast<int64_t>(input.structural_features.size())},
                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));

  // Names are matched to input_values by position. These fixed names are passed to Run; the names
  // the session declared are not used here.
  static constexpr std::array<const char*, 6> input_names = {"input_ids",  "attention_mask", "stream_ids",
                                                             "url_index",  "token_flags",    "structural_features"};
  const std::array<const OrtValue*, 6> input_values = {ids.value.get(),  mask.value.get(),  streams.value.get(),
                                                       urls.value.get(), flags.value.get(), features.value.get()};
  // Asks for every output the session declared, in that order, so raw_outputs[i] belongs to
  // output_names_[i].
  std::vector<const char*> output_names;
  output_names.reserve(output_names_.size());
  for (const auto& n : output_names_) output_names.push_back(n.c_str());

  // Waits while another scan holds the session. If lock() fails, that error is returned and
  // nothing runs.
  auto guard = HALVESTA_TRY(session_.lock());
  runs_.fetch_add(1, std::memory_order_relaxed);

  std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
  // Owns whatever the run produced, released before the lock (declared after it).
  struct Release {
    std::vector<OrtValue*>& values;
    // Entries that Run left null are skipped. This covers every return below, including a missing
    // or misshaped output.
    ~Release() {
      for (OrtValue* v : values)
        if (v) ort::api()->ReleaseValue(v);
    }
  } release{raw_outputs};

  if (OrtStatus* st = a->Run(*guard, nullptr, input_names.data(), input_values.data(), input_names.size(),
                             output_names.data(), output_names.size(), raw_outputs.data()))
    return runtime_error(st).context("onnx run");

  // RunOutputs only views the names and raw values. Every helper copies what it needs, so
  // ModelOutput stays valid after `release` frees the tensors.
  const RunOutputs outs{output_names_, raw_outputs};
  ModelOutput out;
  auto verdict = HALVESTA_TRY(output_scalar(outs, "verdict_logit"));
  out.verdict_logit = verdict;
  out.type_logits = HALVESTA_TRY(output_values(outs, "type_logits"));
  out.tactic_logits = HALVESTA_TRY(output_values(outs, "tactic_logits"));
  // The row width is the number of evidence labels, so labels.json must match the model's evidence
  // head; e.g. 8 labels need 512·8 = 4096 values.
  out.evidence_logits =
      HALVESTA_TRY(output_rows(outs, "evidence_logits", tokenize::MAX_TOKENS, labels_.evidence.size()));
  out.url_logits = HALVESTA_TRY(output_values(outs, "url_logits"));
  auto sender = HALVESTA_TRY(output_scalar(outs, "sender_logit"));
  out.sender_logit = sender;
  auto injection = HALVESTA_TRY(output_scalar(outs, "injection_logit"));
  out.injection_logit = injection;
  // Two logits per token, so exactly 1024 values are required.
  out.injection_token_logits = HALVESTA_TRY(output_rows(outs, "injection_token_logits", tokenize::MAX_TOKENS, 2));
  return out;
}

}  // namespace infer
