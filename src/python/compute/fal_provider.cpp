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
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/new_instance.h"
#include "python/bridge/py_ref.h"
#include "python/compute/fal_jobs.h"
#include "python/convert/json_value.h"
#include "python/decorators/configs.h"
#include "python/providers/completion_options.h"
#include "python/providers/embedding_model.h"
#include "python/providers/http_client_handle.h"
#include "python/providers/provider_options.h"
#include "python/types/completion.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::compute {

namespace {

namespace core_fal = travik::compute::fal;

asio::awaitable<llm::LlmResult<llm::CompletionResponse>> run_complete(std::shared_ptr<core_fal::FalProvider> provider,
                                                                      llm::CompletionRequest request) {
  co_return co_await provider->complete(std::move(request));
}

// How a callback stream ended, when not normally.
struct StreamEnd {
  std::optional<std::string> runtime_error;  // RuntimeError with this text
  std::shared_ptr<bridge::PyRef> exception;  // raised by the callback or the chunk conversion, unchanged
};

// {"delta", "finish_reason", "tool_calls": [{"arguments", "id", "name"}]}, keys in byte order.
Json chunk_json(const llm::StreamChunk& chunk) {
  Json calls = Json::array();
  for (const llm::ToolCall& call : chunk.tool_calls)
    calls.push_back({{"arguments", call.arguments.get()}, {"id", call.id}, {"name", call.name}});
  return {{"delta", chunk.delta ? Json(*chunk.delta) : Json(nullptr)},
          {"finish_reason", chunk.finish_reason ? Json(*chunk.finish_reason) : Json(nullptr)},
          {"tool_calls", std::move(calls)}};
}

// Each chunk goes to the callback on this worker thread, under the lock, in order; what the callback returns
// is dropped (a coroutine from an async def callback is never awaited).
asio::awaitable<StreamEnd> feed_callback(std::shared_ptr<core_fal::FalProvider> provider,
                                         llm::CompletionRequest request, std::shared_ptr<bridge::PyRef> callback) {
  auto opened = co_await provider->stream(std::move(request));
  if (!opened) co_return StreamEnd{opened.error().display(), nullptr};
  llm::CompletionStream stream = std::move(*opened);
  while (true) {
    auto item = co_await stream.next();
    if (!item) co_return StreamEnd{};
    if (!*item) co_return StreamEnd{item->error().display(), nullptr};
    const Json chunk = chunk_json(**item);
    StreamEnd failed;
    {
      nb::gil_scoped_acquire gil;
      bridge::drain_pending_releases();
      try {
        nb::object dict = convert::json_to_plain_py(chunk);
        nb::object returned = nb::steal(PyObject_CallOneArg(callback->get().ptr(), dict.ptr()));
        if (!returned.is_valid()) throw nb::python_error();
      } catch (nb::python_error& error) {
        failed.exception = std::make_shared<bridge::PyRef>(error.value());
      }
    }
    if (failed.exception) co_return failed;
  }
}

nb::object stream_end_to_py(StreamEnd end) {
  if (end.exception) {
    bridge::raise_exception(end.exception->get());
  }
  if (end.runtime_error) bridge::raise_runtime_error(*end.runtime_error);
  return nb::none();
}

const PyFalProvider& provider_of(nb::handle self) { return bridge::self_instance<PyFalProvider>(self); }
const PyFalEmbeddingModel& model_of(nb::handle self) { return bridge::self_instance<PyFalEmbeddingModel>(self); }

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

const char* const kWithRetryDoc = "Set the provider-level default retry config.";
const char* const kHttpClientDoc = "Return an opaque handle to the underlying HTTP client.";

void define_chat_methods(nb::class_<PyFalProvider>& cls) {
  cls.def(
      "complete",
      [](nb::handle self, nb::handle messages, nb::handle options) {
        const PyFalProvider& state = provider_of(self);
        std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
        const auto* opts = providers::completion_options_arg(options, "options");
        llm::CompletionRequest request = providers::build_request(std::move(records), opts);
        return bridge::to_python_awaitable(run_complete(state.provider, std::move(request)),
                                           [](llm::LlmResult<llm::CompletionResponse> result) -> nb::object {
                                             if (!result) bridge::raise_travik_error(result.error());
                                             return types::completion_response_to_py(std::move(*result));
                                           });
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def complete(self, messages, options=None)"), kCompleteDoc);
  cls.def(
      "stream",
      [](nb::handle self, nb::handle messages, nb::handle on_chunk, nb::handle options) {
        const PyFalProvider& state = provider_of(self);
        std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
        auto callback = std::make_shared<bridge::PyRef>(on_chunk);
        const auto* opts = providers::completion_options_arg(options, "options");
        llm::CompletionRequest request = providers::build_request(std::move(records), opts);
        return bridge::to_python_awaitable(feed_callback(state.provider, std::move(request), std::move(callback)),
                                           stream_end_to_py);
      },
      nb::arg("messages").none(), nb::arg("on_chunk").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def stream(self, messages, on_chunk, options=None)"), kStreamDoc);
}

}  // namespace

std::shared_ptr<core_fal::FalProvider> fal_provider_arg(nb::handle value, const char* argument) {
  return bridge::arg_instance<PyFalProvider>(value, argument).provider;
}

void register_fal_provider(nb::module_& m) {
  nb::class_<PyFalEmbeddingModel> model_cls(m, "FalEmbeddingModel", nb::is_final(), kFalEmbeddingModelDoc);
  bridge::def_getter(
      model_cls, "model_id", [](nb::handle self) { return model_of(self).model->model_id(); },
      "Get the underlying embedding model id.");
  bridge::def_getter(
      model_cls, "dimensions", [](nb::handle self) { return model_of(self).model->dimensions(); },
      "Get the dimensionality of the produced embedding vectors.");
  model_cls.def(
      "embed",
      [](nb::handle self, nb::handle texts) {
        auto model = model_of(self).model;
        std::vector<std::string> list = providers::texts_arg(texts, "texts");
        return providers::embed_with_model(std::move(model), std::move(list));
      },
      nb::arg("texts").none(), nb::sig("def embed(self, texts)"), kEmbedDoc);
  model_cls.def(
      "with_retry_config",
      [](nb::handle self, nb::handle config) {
        const PyFalEmbeddingModel& state = model_of(self);
        const retry::RetryConfig retry = decorators::retry_config_required(config, "config");
        return bridge::new_instance(
            PyFalEmbeddingModel{std::make_shared<core_fal::FalEmbeddingModel>(state.model->with_retry_config(retry))});
      },
      nb::arg("config").none(), nb::sig("def with_retry_config(self, config)"), kWithRetryDoc);
  model_cls.def(
      "http_client",
      [](nb::handle self) { return providers::make_http_client_handle(model_of(self).model->http_client()); },
      nb::sig("def http_client(self)"), kHttpClientDoc);
  model_cls.def("__repr__", [](nb::handle self) {
    const PyFalEmbeddingModel& state = model_of(self);
    return fmt::format("FalEmbeddingModel(model_id='{}', dimensions={})", state.model->model_id(),
                       state.model->dimensions());
  });
  bridge::finish_class(model_cls);

  nb::class_<PyFalProvider> cls(m, "FalProvider", nb::is_final(), kFalProviderDoc);
  cls.def(
      "__init__",
      [](PyFalProvider* self, nb::handle options) {
        core_fal::FalOptions record;
        if (!options.is_none()) record = providers::fal_options_arg(options, "options");
        auto provider = core_fal::FalProvider::from_options(record);
        if (!provider) bridge::raise_travik_error(provider.error());
        new (self) PyFalProvider{std::make_shared<core_fal::FalProvider>(std::move(*provider))};
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  define_media_methods(cls, [](nb::class_<PyFalProvider>& c) {
    c.def(
        "embedding_model",
        [](nb::handle self, nb::handle model, nb::handle dimensions) {
          const PyFalProvider& state = provider_of(self);
          std::optional<std::string> name = bridge::arg_opt_str(model, "model");
          std::optional<std::uint64_t> size = bridge::arg_opt_u64(dimensions, "dimensions");
          core_fal::FalEmbeddingModel made = state.provider->embedding_model();
          if (name) made = made.with_model(std::move(*name));
          if (size) made = made.with_dimensions(static_cast<std::size_t>(*size));
          return bridge::new_instance(
              PyFalEmbeddingModel{std::make_shared<core_fal::FalEmbeddingModel>(std::move(made))});
        },
        nb::arg("model").none() = nb::none(), nb::arg("dimensions").none() = nb::none(),
        nb::sig("def embedding_model(self, model=None, dimensions=None)"), kEmbeddingModelDoc);
  });
  define_job_methods(cls);
  define_chat_methods(cls);
  bridge::def_getter(
      cls, "model_id", [](nb::handle self) { return provider_of(self).provider->model_id(); }, "Get the model ID.");
  cls.def(
      "with_retry_config",
      [](nb::handle self, nb::handle config) {
        const PyFalProvider& state = provider_of(self);
        const retry::RetryConfig retry = decorators::retry_config_required(config, "config");
        return bridge::new_instance(
            PyFalProvider{std::make_shared<core_fal::FalProvider>(state.provider->with_retry_config(retry))});
      },
      nb::arg("config").none(), nb::sig("def with_retry_config(self, config)"), kWithRetryDoc);
  cls.def(
      "http_client",
      [](nb::handle self) { return providers::make_http_client_handle(provider_of(self).provider->http_client()); },
      nb::sig("def http_client(self)"), kHttpClientDoc);
  cls.def("__repr__", [](nb::handle self) {
    return fmt::format("FalProvider(model_id='{}')", provider_of(self).provider->model_id());
  });
  bridge::finish_class(cls);
}

}  // namespace travik::python::compute
