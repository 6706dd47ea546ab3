// The Python class CompletionModel: construction, the model id, complete, stream and local-model control.
// The provider factories are in factories.cpp.
#include "python/providers/completion_model.h"

#include "python/bridge/call_span.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <utility>

#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/in_place_awaitable.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/providers/completion_stream.h"
#include "python/providers/subclass_model.h"
#include "python/types/completion.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::providers {

// Implements the Python CompletionModel and the helpers that lead from Python objects to native
// model handles and back. An object with `inner` passes its calls to that native model; one
// without it holds at most a configuration and serves as the base of a Python subclass, which
// native code reaches through an adapter. complete and stream build the native request first and
// then return something to await or iterate. The local-engine controls use the separate
// `local_model` handle, which may be null, and not `inner`.
void define_factories(nb::class_<PyCompletionModel>& cls);  // factories.cpp

namespace {

// The native model's own id wins over the configured one. With neither, the result is an empty
// string, so repr reads CompletionModel(model_id='').
std::string model_id_of(const PyCompletionModel& state) {
  if (state.inner) return state.inner->model_id();
  if (state.config && state.config->model_id) return *state.config->model_id;
  return {};
}

// complete_with_model passes this as the converter of the finished call, so a native error
// surfaces as an exception where Python awaits the answer.
nb::object response_or_raise(llm::LlmResult<llm::CompletionResponse>&& result) {
  if (!result) bridge::raise_binding_error(bridge::BindingError::from_travik_error(result.error()));
  return types::completion_response_to_py(std::move(*result));
}

// Local-model control: the handle's answer, or none when the model has no local engine.
asio::awaitable<std::optional<llm::LlmResult<void>>> run_load(std::shared_ptr<llm::LocalModel> local, bool load) {
  // The outer optional tells a missing engine (nullopt) from an engine that answered, and that
  // answer may itself be an error. load_outcome raises a different exception for each of the two.
  if (!local) co_return std::nullopt;
  co_return load ? co_await local->load() : co_await local->unload();
}

// A model without a local engine counts as not loaded: the answer is False, not the
// NotImplementedError that load() and unload() give.
asio::awaitable<bool> run_is_loaded(std::shared_ptr<llm::LocalModel> local) {
  if (!local) co_return false;
  co_return co_await local->is_loaded();
}

asio::awaitable<std::optional<std::uint64_t>> run_vram_bytes(std::shared_ptr<llm::LocalModel> local) {
  if (!local) co_return std::nullopt;
  co_return co_await local->vram_bytes();
}

// Returns a copy of the handle, so the borrow ends here and does not last through the wait. The
// coroutine that receives the copy then keeps the engine alive by itself.
std::shared_ptr<llm::LocalModel> local_model_of(nb::handle self) {
  PyCompletionModel& state = downcast(self, nullptr);
  bridge::SharedBorrow borrow(state.borrow);
  return state.local_model;
}

// A local-model control method: `run` on the model's local engine (null for a model without one), its answer
// converted by `convert` on the caller's loop. `sig` and `doc` are literals.
template <class Run, class Convert>
void def_local_control(nb::class_<PyCompletionModel>& cls, const char* name, Run run, Convert convert, const char* sig,
                       const char* doc) {
  // Takes the raw `self` because local_model_of does its own downcast and borrow. `run` and
  // `convert` are captured by copy, since the method outlives this function.
  cls.def(
      name, [run, convert](nb::handle self) { return bridge::to_python_awaitable(run(local_model_of(self)), convert); },
      nb::sig(sig), doc);
}

// The answer of load() or unload(): NotImplementedError `refusal` for a model without a local engine.
auto load_outcome(const char* refusal) {
  // Keeps only the pointer to `refusal`, so the text must live as long as the method does. An
  // engine's own failure raises that error, and success gives None.
  return [refusal](std::optional<llm::LlmResult<void>> result) -> nb::object {
    if (!result) bridge::raise_not_implemented(refusal);
    if (!*result) bridge::raise_travik_error(result->error());
    return nb::none();
  };
}

const char* const kCompletionModelDoc =
    "CompletionModel(*_args, **_kwargs)\n--\n\n"
    "A chat completion model.\n\n"
    "Build one with a provider factory (``CompletionModel.openai()``, ``CompletionModel.ollama(...)``, ...) and\n"
    "await ``complete``, or subclass it and implement ``async def complete(self, messages, options=None)``:\n"
    "such a subclass can be handed to anything that takes a model.";

const char* const kCompleteDoc =
    "Perform a chat completion.\n\n"
    "Args:\n"
    "    messages: A list of ChatMessage objects.\n"
    "    options: Optional CompletionOptions.\n\n"
    "Returns:\n"
    "    CompletionResponse with content, model, tool_calls, usage and finish_reason attributes.";

const char* const kStreamDoc =
    "Stream a chat completion.\n\n"
    "With ``on_chunk`` the call returns an awaitable that resolves to None once every chunk was handed to\n"
    "``on_chunk`` (an ``async def`` callback is awaited before the next chunk). Without it, returns a\n"
    "CompletionStream to iterate with ``async for``. Each chunk is a dict.";

void define_methods(bridge::RecordClass<PyCompletionModel>& cls) {
  cls.mutator(
      "__init__",
      [](PyCompletionModel& state, std::optional<std::string> model_id, std::optional<std::uint64_t> context_length,
         std::optional<std::string> base_url, bridge::Via<&model_prices_arg> pricing,
         std::optional<std::uint64_t> vram_estimate_bytes, std::optional<std::uint64_t> max_output_tokens) {
        if (state.inner) return;  // a factory-made model keeps what it is
        // The values follow the field order of ModelConfig, not the keyword order of __init__:
        // base_url comes second and context_length third. The three integer fields share one type,
        // so swapping two of them would still compile.
        state.config = ModelConfig{std::move(model_id), std::move(base_url), context_length,
                                   max_output_tokens,   vram_estimate_bytes, std::move(*pricing)};
      },
      nb::kw_only(), nb::arg("model_id").none() = nb::none(), nb::arg("context_length").none() = nb::none(),
      nb::arg("base_url").none() = nb::none(), nb::arg("pricing").none() = nb::none(),
      nb::arg("vram_estimate_bytes").none() = nb::none(), nb::arg("max_output_tokens").none() = nb::none());
  cls.getter("model_id", model_id_of, "Get the model ID.").repr([](const PyCompletionModel& state) {
    return fmt::format("CompletionModel(model_id='{}')", model_id_of(state));
  });
  cls.method(
      "complete",
      [](const PyCompletionModel& state, MessagesParam messages, OptionsParam options) {
        // Reached when an object without a native model runs the base method, for example through
        // a subclass that has no complete of its own.
        if (!state.inner) bridge::raise_not_implemented("subclass must override complete()");
        return complete_with_model(state.inner, std::move(*messages), *options, state.starts_in_place,
                                   state.python_layers);
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def complete(self, messages, options=None)"), kCompleteDoc);
  cls.method(
      "stream",
      [](const PyCompletionModel& state, MessagesParam messages, nb::handle on_chunk, OptionsParam options) {
        if (!state.inner) bridge::raise_not_implemented("subclass must override stream()");
        return stream_with_model(state.inner, std::move(*messages), on_chunk, *options);
      },
      nb::arg("messages").none(), nb::arg("on_chunk").none() = nb::none(), nb::arg("options").none() = nb::none(),
      nb::sig("def stream(self, messages, on_chunk=None, options=None)"), kStreamDoc);
  def_local_control(
      cls, "load", [](auto local) { return run_load(std::move(local), true); },
      load_outcome("load() is only supported for local in-process providers (mistral.rs, llama.cpp, "
                   "candle)"),
      "def load(self)",
      "Explicitly load the model weights into memory / VRAM.\n\nIdempotent; the next "
      "inference call then skips the start-up cost.");
  def_local_control(
      cls, "unload", [](auto local) { return run_load(std::move(local), false); },
      load_outcome("unload() is only supported for local in-process providers"), "def unload(self)",
      "Drop the loaded model and free its memory / VRAM.\n\nIdempotent.");
  // No refusal text here or for vram_bytes: both have a plain answer for a model without an
  // engine, False and None.
  def_local_control(
      cls, "is_loaded", run_is_loaded, [](bool loaded) -> nb::object { return nb::bool_(loaded); },
      "def is_loaded(self)", "Whether the model is currently loaded in memory / VRAM.");
  def_local_control(
      cls, "vram_bytes", run_vram_bytes,
      [](std::optional<std::uint64_t> bytes) -> nb::object {
        // None stands both for an engine that reports no figure and for a model without an engine.
        // The explicit nb::object gives both branches of the conditional one type.
        return bytes ? nb::object(nb::int_(*bytes)) : nb::none();
      },
      "def vram_bytes(self)", "Approximate VRAM footprint in bytes, if the implementation can\nreport it.");
}

}  // namespace

nb::object create_class_object(std::shared_ptr<llm::CompletionModel> inner,
                               std::shared_ptr<llm::LocalModel> local_model) {
  nb::object object = nb::inst_alloc(nb::type<PyCompletionModel>());
  // inst_alloc reserves the Python object without running a constructor, so the state is built in
  // its memory by hand. `config` stays empty, as `fresh` is not involved.
  auto* state = new (nb::inst_ptr<PyCompletionModel>(object)) PyCompletionModel();
  state->inner = std::move(inner);
  state->local_model = std::move(local_model);
  // Must come after the state is built: from here on nanobind treats the memory as a live C++
  // object and destroys it, with its handles, when the Python object ends.
  nb::inst_mark_ready(object);
  return object;
}

nb::object create_remote_class_object(std::shared_ptr<llm::CompletionModel> inner) {
  nb::object object = create_class_object(std::move(inner));
  // The object has not been handed to anyone yet, so the flag can be set without a borrow.
  nb::inst_ptr<PyCompletionModel>(object)->starts_in_place = true;
  return object;
}

asio::awaitable<llm::LlmResult<llm::CompletionResponse>> run_complete(std::shared_ptr<llm::CompletionModel> model,
                                                                      llm::CompletionRequest request) {
  co_return co_await model->complete(std::move(request));
}

// Uses raise_travik_error directly, whereas response_or_raise turns its error into a BindingError
// first.
nb::object remote_class_object_or_raise(llm::LlmResult<std::shared_ptr<llm::CompletionModel>> created) {
  if (!created) bridge::raise_travik_error(created.error());
  return create_remote_class_object(std::move(*created));
}

// `fresh` is passed along for an instance whose state was not set up by __init__, such as a
// subclass that never calls super().__init__(); it then reads an empty configuration.
PyCompletionModel& downcast(nb::handle object, const char* argument) {
  return bridge::base_instance<PyCompletionModel>(object, argument, &PyCompletionModel::fresh);
}

std::shared_ptr<llm::CompletionModel> to_dyn_model(nb::handle object) {
  PyCompletionModel& state = downcast(object, nullptr);
  // Covers the reads of `inner` and `config` and is still held while the adapter is made.
  bridge::SharedBorrow borrow(state.borrow);
  // The same handle is returned, so no layer is added, and native callers go to that model without
  // passing through the object's Python methods.
  if (state.inner) return state.inner;
  // Native code sees the id "subclass" when none was configured, while model_id_of gives an empty
  // string for the same object.
  std::string model_id = state.config && state.config->model_id ? *state.config->model_id : "subclass";
  return make_subclass_model(std::move(model_id), object);
}

nb::object complete_with_model(std::shared_ptr<llm::CompletionModel> model, std::vector<llm::ChatMessage> messages,
                               const PyCompletionOptions* options, bool in_place, bool on_loop) {
  // Built before there is an awaitable, so options that cannot be converted raise from the
  // complete() call itself and not at the await.
  llm::CompletionRequest request = build_request(std::move(messages), options);
  // `on_loop` outranks `in_place`: a remote model under Python layers has both flags set and gets
  // kLoop. With `in_place` alone it is kCaller, and with neither, the default for
  // create_class_object, it is kWorker.
  const bridge::FirstStepOn where = on_loop    ? bridge::FirstStepOn::kLoop
                                    : in_place ? bridge::FirstStepOn::kCaller
                                               : bridge::FirstStepOn::kWorker;
  return bridge::to_python_awaitable_made(
      where,
      // The model is kept until its task ends.
      [model = std::move(model), request = std::move(request)]() mutable {
        // Moves the request out, so the callable can make only one meaningful call.
        return model->complete(std::move(request));
      },
      response_or_raise, bridge::calling_span());
}

nb::object stream_with_model(std::shared_ptr<llm::CompletionModel> model, std::vector<llm::ChatMessage> messages,
                             nb::handle on_chunk, const PyCompletionOptions* options) {
  llm::CompletionRequest request = build_request(std::move(messages), options);
  // Without a callback the model is not contacted yet: the returned object keeps model and request
  // until its first step. With a callback, the model's stream is called before this function
  // returns.
  if (on_chunk.is_none()) return make_completion_stream(std::move(model), std::move(request));
  return stream_into_callback(std::move(model), std::move(request), on_chunk);
}

void register_completion_model(nb::module_& m) {
  bridge::RecordClass<PyCompletionModel> cls(m, "CompletionModel", kCompletionModelDoc, bridge::Subclassable{});
  define_methods(cls);
  // Adds to the same class object as define_methods, so factories and methods end up on one Python
  // type.
  define_factories(cls);
}

}  // namespace travik::python::providers
