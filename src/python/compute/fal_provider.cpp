// FalProvider (its construction, chat, stream, embedding, retry and client methods; the job-queue and media
// methods come from fal_jobs.cpp in the class's method order) and FalEmbeddingModel.
#include "python/compute/fal_provider.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/new_instance.h"
#include "python/compute/fal_jobs.h"
#include "python/convert/json_value.h"
#include "python/convert/utf8_str.h"
#include "python/families.h"
#include "python/providers/completion_model.h"
#include "python/providers/completion_options.h"
#include "python/providers/completion_stream.h"
#include "python/providers/embedding_model.h"
#include "python/providers/provider_face.h"
#include "python/providers/provider_options.h"
#include "python/types/completion.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::compute {

namespace {

namespace core_fal = travik::compute::fal;

// {"delta", "finish_reason", "tool_calls": [{"arguments", "id", "name"}]}, keys in byte order.
Json chunk_json(const llm::StreamChunk& chunk) {
  // Starts as an explicit array so that a chunk without tool calls gives [] and not null, which is
  // what a default-constructed Json would be.
  Json calls = Json::array();
  for (const llm::ToolCall& call : chunk.tool_calls)
    calls.push_back({{"arguments", call.arguments.get()}, {"id", call.id}, {"name", call.name}});
  // nlohmann reads a braced list as an object when each element is a pair that starts with a
  // string, so these three pairs become three keys. An absent delta or finish_reason is written as
  // null and its key stays: a chunk with just the text "Hi" gives {"delta": "Hi", "finish_reason":
  // null, "tool_calls": []}.
  return {{"delta", chunk.delta ? Json(*chunk.delta) : Json(nullptr)},
          {"finish_reason", chunk.finish_reason ? Json(*chunk.finish_reason) : Json(nullptr)},
          {"tool_calls", std::move(calls)}};
}

// The dict the callback gets: chunk_json's, its values plain Python. A chunk with tool calls goes through that
// JSON, so their arguments convert at the depth they always did; a text chunk is made straight away.
nb::dict chunk_dict(const llm::StreamChunk& chunk) {
  // borrow<nb::dict> does not check the type; it relies on chunk_json returning a JSON object. It
  // adds a reference of its own, and the temporary drops the first one at the end of the
  // statement.
  if (!chunk.tool_calls.empty()) return nb::borrow<nb::dict>(convert::json_to_plain_py(chunk_json(chunk)));
  // The three keys are made on the first text chunk and kept for the life of the process. Their
  // references are deliberately not released, so later chunks reuse the same strings without
  // allocating.
  static PyObject* const delta_key = PyUnicode_InternFromString("delta");
  static PyObject* const finish_reason_key = PyUnicode_InternFromString("finish_reason");
  static PyObject* const tool_calls_key = PyUnicode_InternFromString("tool_calls");
  nb::dict out;
  // Takes the outcome of a conversion as it is. An invalid handle means that the Python call that
  // made the value failed and left its error set, and python_error picks that error up. Both
  // failures thus leave chunk_dict as C++ exceptions.
  auto set = [&](PyObject* key, nb::handle value) {
    if (!value.is_valid() || PyDict_SetItem(out.ptr(), key, value.ptr()) != 0) throw nb::python_error();
  };
  set(delta_key, chunk.delta ? convert::utf8_str(*chunk.delta) : nb::none());
  set(finish_reason_key, chunk.finish_reason ? convert::utf8_str(*chunk.finish_reason) : nb::none());
  set(tool_calls_key, nb::steal(PyList_New(0)));
  // The keys went in as delta, finish_reason, tool_calls, the order chunk_json lists them in, so
  // both paths give the callback the same shape.
  return out;
}

// The first line, up to the "--" marker, follows CPython's convention for a text signature, which
// inspection tools read apart from the docstring. It is kept by hand and has to match the
// keyword-only `options` given to cls.init below.
const char* const kFalProviderDoc =
    "FalProvider(*, options=None)\n--\n\n"
    "The fal provider: chat completions, streams and embeddings on fal's LLM routes, and media and compute\n"
    "jobs on fal's job queue.\n\n"
    "Capabilities:\n"
    "    - complete / stream: chat on the OpenAI-compatible routes or the prompt applications\n"
    "    - embedding_model: text embeddings (a queued job)\n"
    "    - run / submit / status / cancel: raw compute jobs\n"
    "    - generate_image, upscale_image (and the aura, clarity and creative variants), remove_background,\n"
    "      generate_3d, text_to_video, image_to_video, text_to_speech, generate_music, generate_sfx, transcribe\n\n"
    "Example:\n"
    "    fal = FalProvider(options=FalOptions(api_key=\"...\"))\n"
    "    result = await fal.generate_image(ImageRequest(prompt=\"a red fox\"))";

const char* const kCompleteDoc =
    "Perform a chat completion via fal-ai/any-llm.\n\n"
    "Args:\n"
    "    messages: The conversation, a list of ChatMessage.\n"
    "    options: Optional CompletionOptions.\n\n"
    "Returns:\n"
    "    A CompletionResponse.";

const char* const kStreamDoc =
    "Stream a chat completion, calling a callback for each chunk.\n\n"
    "Args:\n"
    "    messages: The conversation, a list of ChatMessage.\n"
    "    on_chunk: Called with one dict per chunk (\"delta\", \"finish_reason\", \"tool_calls\").\n"
    "    options: Optional CompletionOptions.";

// The defaults named in this text are not set in this binding: an argument left out keeps what the
// library's embedding_model() starts with. A change there makes this text stale.
const char* const kEmbeddingModelDoc =
    "Build a [`FalEmbeddingModel`] sharing this provider's HTTP client and API key.\n\n"
    "Args:\n"
    "    model: The embedding model id (default \"openai/text-embedding-3-small\").\n"
    "    dimensions: The dimensionality of its vectors (default 1536).\n\n"
    "Returns:\n"
    "    A FalEmbeddingModel.";

const char* const kFalEmbeddingModelDoc =
    "The fal provider's embedding model, constructed through ``FalProvider.embedding_model``.\n\n"
    "Example:\n"
    "    model = FalProvider().embedding_model(dimensions=512)\n"
    "    response = await model.embed([\"hello\", \"world\"])";

const char* const kEmbedDoc =
    "Embed one or more texts.\n\n"
    "Args:\n"
    "    texts: A list of strings.\n\n"
    "Returns:\n"
    "    An EmbeddingResponse with one vector per text.";

using ProviderClass = bridge::HandleClass<&PyFalProvider::provider>;
using FalHandle = std::shared_ptr<core_fal::FalProvider>;

// Messages are converted before options, so when both are bad the error is about `messages`.
// Everything is turned into library records here, while the lock is held, so the request that goes
// to the runtime does not depend on the caller's Python objects.
llm::CompletionRequest request_arg(nb::handle messages, nb::handle options) {
  std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
  return providers::build_request(std::move(records), providers::completion_options_arg(options, "options"));
}

void define_chat_methods(ProviderClass& cls) {
  cls.awaitable(
         "complete",
         [](const FalHandle& provider, nb::handle messages, nb::handle options) {
           // The request is built before run_complete is called, so a conversion error surfaces
           // without a completion having been started.
           return providers::run_complete(provider, request_arg(messages, options));
         },
         [](llm::LlmResult<llm::CompletionResponse> result) -> nb::object {
           // Has to precede the move out of `*result`, as a failed result has no response in it.
           if (!result) bridge::raise_travik_error(result.error());
           return types::completion_response_to_py(std::move(*result));
         },
         nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
         nb::sig("def complete(self, messages, options=None)"), kCompleteDoc)
      .method(
          "stream",
          // Each chunk goes to the callback on a worker thread, in order, those at hand in one turn with the lock;
          // a coroutine from an async def callback is awaited before the next chunk is handed on, and
          // an exception making a chunk's dict is raised as it is.
          [](const FalHandle& provider, nb::handle messages, nb::handle on_chunk, nb::handle options) {
            // Converted in the same order as in request_arg, messages first, so complete and
            // stream report the same argument when both are wrong.
            std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
            const auto* opts = providers::completion_options_arg(options, "options");
            // chunk_dict is handed over as a function pointer and called later, during the stream,
            // not while this method sets things up. It makes Python objects, so it must run with
            // the interpreter lock held.
            return providers::stream_into_callback(
                provider, providers::build_request(std::move(records), opts), on_chunk,
                providers::CallbackShape{.chunk_to_dict = &chunk_dict, .conversion_errors_unchanged = true});
          },
          nb::arg("messages").none(), nb::arg("on_chunk").none(), nb::arg("options").none() = nb::none(),
          nb::sig("def stream(self, messages, on_chunk, options=None)"), kStreamDoc);
}

}  // namespace

// Returns a share of the provider and not a reference into the Python object, so the caller may
// keep it after that object is gone. Compute.from_fal depends on this.
std::shared_ptr<core_fal::FalProvider> fal_provider_arg(nb::handle value, const char* argument) {
  return bridge::arg_instance<PyFalProvider>(value, argument).provider;
}

// Registers both classes. The provider's methods are defined in four steps (media with
// embedding_model in the middle, jobs, chat, then the getter and the retry and client methods),
// and the sequence of those calls sets the order of the class's methods.
void register_fal_provider(nb::module_& m) {
  using Model = std::shared_ptr<core_fal::FalEmbeddingModel>;
  // The class wraps a shared handle: getters and repr receive the model itself, while `embed`
  // receives the shared pointer, so that the started operation can hold the model beyond the call.
  bridge::HandleClass<&PyFalEmbeddingModel::model> model_cls(m, "FalEmbeddingModel", kFalEmbeddingModelDoc);
  model_cls
      .getter(
          "model_id", [](const core_fal::FalEmbeddingModel& model) { return model.model_id(); },
          "Get the underlying embedding model id.")
      .getter(
          "dimensions", [](const core_fal::FalEmbeddingModel& model) { return model.dimensions(); },
          "Get the dimensionality of the produced embedding vectors.")
      .method(
          "embed",
          [](const Model& model, nb::handle texts) {
            return providers::embed_with_model(model, providers::texts_arg(texts, "texts"));
          },
          nb::arg("texts").none(), nb::sig("def embed(self, texts)"), kEmbedDoc);
  // The same helper is applied to FalProvider below, so a change to it shows on both classes.
  providers::define_retry_and_client(model_cls);
  model_cls.repr([](const core_fal::FalEmbeddingModel& model) {
    return fmt::format("FalEmbeddingModel(model_id='{}', dimensions={})", model.model_id(), model.dimensions());
  });

  ProviderClass cls(m, "FalProvider", kFalProviderDoc);
  cls.init(
      [](nb::handle options) {
        // With options=None the record stays default-constructed and still goes through
        // from_options, so both ways of constructing meet the same checks there.
        core_fal::FalOptions record;
        if (!options.is_none()) record = providers::fal_options_arg(options, "options");
        auto provider = core_fal::FalProvider::from_options(record);
        // Raising here means that no Python FalProvider exists without a library provider behind
        // it.
        if (!provider) bridge::raise_travik_error(provider.error());
        // The provider is moved into shared ownership once, at construction. Running operations
        // and Compute objects then take shares of this one instance.
        return std::make_shared<core_fal::FalProvider>(std::move(*provider));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  define_media_methods(cls, [](nb::class_<PyFalProvider>& c) {
    // The downcast is unchecked. It holds because define_media_methods passes on the very
    // reference it was given, and that is a ProviderClass; called with a plain nb::class_, it
    // would be undefined behaviour. The cast is needed for HandleClass's `method`, which supplies
    // the provider handle as the first argument.
    static_cast<ProviderClass&>(c).method(  // `c` is `cls` below
        "embedding_model",
        [](const FalHandle& provider, nb::handle model, nb::handle dimensions) {
          // Both arguments are converted before a model is made. None gives an empty optional,
          // which is kept apart from a given value so that the library's default can stand.
          std::optional<std::string> name = bridge::arg_opt_str(model, "model");
          std::optional<std::uint64_t> size = bridge::arg_opt_u64(dimensions, "dimensions");
          // Starts from the provider's own model and replaces what was asked for. With
          // embedding_model(dimensions=512), `name` is empty and with_model is skipped, so the
          // default id stays and with_dimensions(512) alone applies.
          core_fal::FalEmbeddingModel made = provider->embedding_model();
          if (name) made = made.with_model(std::move(*name));
          if (size) made = made.with_dimensions(static_cast<std::size_t>(*size));
          // The model gets a shared handle of its own, so the Python object returned does not need
          // the Python FalProvider to stay alive.
          return bridge::new_instance(
              PyFalEmbeddingModel{std::make_shared<core_fal::FalEmbeddingModel>(std::move(made))});
        },
        nb::arg("model").none() = nb::none(), nb::arg("dimensions").none() = nb::none(),
        nb::sig("def embedding_model(self, model=None, dimensions=None)"), kEmbeddingModelDoc);
  });
  define_job_methods(cls);
  define_chat_methods(cls);
  cls.getter(
      "model_id", [](const core_fal::FalProvider& provider) { return provider.model_id(); }, "Get the model ID.");
  providers::define_retry_and_client(cls);
  // The repr shows the model id and leaves the options out, which keeps the API key from appearing
  // in logs and tracebacks.
  cls.repr([](const core_fal::FalProvider& provider) {
    return fmt::format("FalProvider(model_id='{}')", provider.model_id());
  });
}

}  // namespace travik::python::compute
