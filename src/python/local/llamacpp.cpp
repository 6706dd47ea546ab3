// LlamaCppProvider and the value classes of the llama.cpp engine's records. The provider reaches the engine
// only through its completion and local-model interfaces; engine failures raise LlamaCppError with the library
// error's text.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/debug_text.h"
#include "base/float_text.h"
#include "base/runtime/rw_lock.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "local/llamacpp/completion_adapter.h"
#include "local/llamacpp/provider.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/new_instance.h"
#include "python/families.h"
#include "python/local/local_options.h"
#include "python/providers/completion_options.h"
#include "python/providers/completion_stream.h"
#include "python/types/completion.h"
#include "python/types/messages.h"
#include "python/types/tools.h"

namespace nb = nanobind;

namespace travik::python::local {

namespace {

namespace core_llamacpp = travik::local::llamacpp;
using core_llamacpp::LlamaCppChatRole;

constexpr const char* kErrorClass = "LlamaCppError";

[[noreturn]] void raise_llamacpp_error(std::string_view text) { bridge::raise_family_error(kErrorClass, text); }

nb::object opt_str(const std::optional<std::string>& value) {
  if (!value) return nb::none();
  return nb::str(value->data(), value->size());
}

// ---- the provider ----

struct PyLlamaCppProvider {
  std::shared_ptr<core_llamacpp::LlamaCppModel> model;
};

const char* const kProviderDoc =
    "LlamaCppProvider(*, options=None)\n--\n\n"
    "A local llama.cpp completion provider: runs a GGUF model fully on this device and needs no API key. The "
    "model loads lazily on the first inference call; await `load()` to pre-warm it.\n\n"
    "    provider = LlamaCppProvider(options=LlamaCppOptions(model_path=\"/models/model-q4_k_m.gguf\"))\n"
    "    response = await provider.complete([ChatMessage.user(\"Hello\")])";

// The chunk dict of this class: exactly "delta", "finish_reason" and "tool_calls".
nb::dict chunk_dict(const llm::StreamChunk& chunk) {
  nb::dict out;
  out["delta"] = opt_str(chunk.delta);
  out["finish_reason"] = opt_str(chunk.finish_reason);
  types::insert_tool_calls_py(out, chunk.tool_calls);
  return out;
}

void raise_stream_error(std::string_view text) { raise_llamacpp_error(text); }

asio::awaitable<llm::LlmResult<llm::CompletionResponse>> run_complete(
    std::shared_ptr<core_llamacpp::LlamaCppModel> model, llm::CompletionRequest request) {
  co_return co_await model->complete(std::move(request));
}
asio::awaitable<llm::LlmResult<void>> run_load(std::shared_ptr<core_llamacpp::LlamaCppModel> model) {
  co_return co_await model->load();
}
asio::awaitable<void> run_unload(std::shared_ptr<core_llamacpp::LlamaCppModel> model) { co_await model->unload(); }
asio::awaitable<bool> run_is_loaded(std::shared_ptr<core_llamacpp::LlamaCppModel> model) {
  co_return co_await model->is_loaded();
}

const PyLlamaCppProvider& provider_of(nb::handle self) { return bridge::self_instance<PyLlamaCppProvider>(self); }

void register_provider(nb::module_& m) {
  nb::class_<PyLlamaCppProvider> cls(m, "LlamaCppProvider", nb::is_final(), kProviderDoc);
  cls.def(
      "__init__",
      [](PyLlamaCppProvider* self, nb::handle options) {
        core_local::LlamaCppOptions record = llamacpp_options_arg(options, "options");
        auto provider = core_llamacpp::LlamaCppProvider::from_options(std::move(record));
        if (!provider) raise_llamacpp_error(provider.error().display());
        new (self) PyLlamaCppProvider{std::make_shared<core_llamacpp::LlamaCppModel>(std::move(*provider))};
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  cls.def(
      "complete",
      [](nb::handle self, nb::handle messages, nb::handle options) {
        auto model = provider_of(self).model;
        std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
        const auto* opts = providers::completion_options_arg(options, "options");
        llm::CompletionRequest request = providers::build_request(std::move(records), opts);
        return bridge::to_python_awaitable(run_complete(std::move(model), std::move(request)),
                                           [](llm::LlmResult<llm::CompletionResponse> result) -> nb::object {
                                             if (!result) raise_llamacpp_error(result.error().display());
                                             return types::completion_response_to_py(std::move(*result));
                                           });
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def complete(self, messages, options=None)"),
      "Generate one whole answer to the messages; resolves to a CompletionResponse.");
  cls.def(
      "stream",
      [](nb::handle self, nb::handle messages, nb::handle on_chunk, nb::handle options) {
        auto model = provider_of(self).model;
        std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
        const auto* opts = providers::completion_options_arg(options, "options");
        llm::CompletionRequest request = providers::build_request(std::move(records), opts);
        return providers::stream_into_callback(std::move(model), std::move(request), on_chunk,
                                               providers::CallbackShape{&chunk_dict, &raise_stream_error});
      },
      nb::arg("messages").none(), nb::arg("on_chunk").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def stream(self, messages, on_chunk, options=None)"),
      "Stream the answer: the callback receives each chunk as a dict with \"delta\", \"finish_reason\" and "
      "\"tool_calls\" (an async def callback is awaited, in order); resolves to None at the end.");
  cls.def(
      "load",
      [](nb::handle self) {
        return bridge::to_python_awaitable(run_load(provider_of(self).model),
                                           [](llm::LlmResult<void> result) -> nb::object {
                                             if (!result) raise_llamacpp_error(result.error().display());
                                             return nb::none();
                                           });
      },
      nb::sig("def load(self)"), "Load the model now (idempotent: a no-op when it is loaded).");
  cls.def(
      "unload",
      [](nb::handle self) {
        return bridge::to_python_awaitable(bridge::CallerLoop::current(), run_unload(provider_of(self).model));
      },
      nb::sig("def unload(self)"), "Free the loaded model; a later call loads it again.");
  cls.def(
      "is_loaded",
      [](nb::handle self) {
        return bridge::to_python_awaitable(run_is_loaded(provider_of(self).model),
                                           [](bool loaded) -> nb::object { return nb::bool_(loaded); });
      },
      nb::sig("def is_loaded(self)"), "Whether the model is loaded.");
  bridge::def_getter(
      cls, "model_id", [](nb::handle self) { return provider_of(self).model->model_id(); },
      "The configured model path, or \"llamacpp\".");
  cls.def("__repr__", [](nb::handle self) {
    return fmt::format("LlamaCppProvider(model_id='{}')", provider_of(self).model->model_id());
  });
  bridge::refuse_pickle(cls);
  bridge::finish_class(cls);
}

// ---- the records ----

struct PyLlamaCppChatRole {
  LlamaCppChatRole value;
};
struct PyLlamaCppChatMessageInput {
  core_llamacpp::LlamaCppChatMessage record;
};
struct PyLlamaCppInferenceUsage {
  core_llamacpp::LlamaCppInferenceUsage record;
};
struct PyLlamaCppInferenceResult {
  std::shared_ptr<const core_llamacpp::LlamaCppInferenceResult> record;
};
struct PyLlamaCppInferenceChunk {
  core_llamacpp::LlamaCppInferenceChunk record;
};

constexpr std::array<const char*, 4> kRoleNames = {"System", "User", "Assistant", "Tool"};

using RoleClass = bridge::EnumClass<&PyLlamaCppChatRole::value>;

void register_role(nb::module_& m) {
  RoleClass cls(m, "LlamaCppChatRole", "The role of a chat message in llama.cpp inference inputs.", kRoleNames);
  cls.def_repr_and_str().def_int().def_equality(bridge::EnumEquality::kIndexLenient).def_no_hash();
  cls.refuse_construction();
  bridge::refuse_pickle(cls);
  bridge::finish_class(cls);
  cls.add_members();
}

core_llamacpp::LlamaCppChatMessage message_of(nb::handle role, nb::handle text) {
  const LlamaCppChatRole value = bridge::arg_instance<PyLlamaCppChatRole>(role, "role").value;
  return {value, bridge::arg_str(text, "text")};
}

void register_message_input(nb::module_& m) {
  using Py = PyLlamaCppChatMessageInput;
  nb::class_<Py> cls(m, "LlamaCppChatMessageInput", nb::is_final(),
                     "LlamaCppChatMessageInput(*, role, text)\n--\n\n"
                     "One chat message for llama.cpp inference. llama.cpp messages are text-only: multimodal inputs "
                     "are not supported by this backend.");
  cls.def(
      "__init__", [](Py* self, nb::handle role, nb::handle text) { new (self) Py{message_of(role, text)}; },
      nb::kw_only(), nb::arg("role").none(), nb::arg("text").none());
  cls.def_static(
      "create", [](nb::handle role, nb::handle text) { return bridge::new_instance(Py{message_of(role, text)}); },
      nb::arg("role").none(), nb::arg("text").none(), nb::sig("def create(role, text)"),
      "Build a chat message through the typed factory.");
  bridge::def_getter(
      cls, "role", [](nb::handle self) { return RoleClass::member(bridge::self_instance<Py>(self).record.role); },
      "The role that produced the message.");
  bridge::def_getter(
      cls, "text", [](nb::handle self) { return bridge::self_instance<Py>(self).record.text; },
      "The textual content of the message.");
  cls.def("__repr__", [](nb::handle self) {
    const auto& r = bridge::self_instance<Py>(self).record;
    return fmt::format("LlamaCppChatMessageInput(role={}, text_len={})", kRoleNames[static_cast<int>(r.role)],
                       r.text.size());
  });
  bridge::refuse_pickle(cls);
  bridge::finish_class(cls);
}

void register_usage(nb::module_& m) {
  using Py = PyLlamaCppInferenceUsage;
  nb::class_<Py> cls(m, "LlamaCppInferenceUsage", nb::is_final(),
                     "LlamaCppInferenceUsage(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, "
                     "total_time_sec=0.0)\n--\n\n"
                     "Token usage statistics of one llama.cpp inference call.");
  cls.def(
      "__init__",
      [](Py* self, nb::handle prompt, nb::handle completion, nb::handle total, nb::handle seconds) {
        core_llamacpp::LlamaCppInferenceUsage record;
        record.prompt_tokens = bridge::arg_u32(prompt, "prompt_tokens");
        record.completion_tokens = bridge::arg_u32(completion, "completion_tokens");
        record.total_tokens = bridge::arg_u32(total, "total_tokens");
        record.total_time_sec = static_cast<float>(bridge::arg_f64(seconds, "total_time_sec"));
        new (self) Py{record};
      },
      nb::kw_only(), nb::arg("prompt_tokens").none() = 0, nb::arg("completion_tokens").none() = 0,
      nb::arg("total_tokens").none() = 0, nb::arg("total_time_sec").none() = 0.0);
  bridge::def_getter(
      cls, "prompt_tokens", [](nb::handle self) { return bridge::self_instance<Py>(self).record.prompt_tokens; },
      "Tokens in the prompt.");
  bridge::def_getter(
      cls, "completion_tokens",
      [](nb::handle self) { return bridge::self_instance<Py>(self).record.completion_tokens; }, "Tokens generated.");
  bridge::def_getter(
      cls, "total_tokens", [](nb::handle self) { return bridge::self_instance<Py>(self).record.total_tokens; },
      "Total tokens (prompt plus completion).");
  bridge::def_getter(
      cls, "total_time_sec",
      [](nb::handle self) { return static_cast<double>(bridge::self_instance<Py>(self).record.total_time_sec); },
      "Total wall-clock inference time in seconds.");
  cls.def("__repr__", [](nb::handle self) {
    const auto& r = bridge::self_instance<Py>(self).record;
    return fmt::format("LlamaCppInferenceUsage(prompt={}, completion={}, total={}, time_sec={})", r.prompt_tokens,
                       r.completion_tokens, r.total_tokens, display_float_text(r.total_time_sec));
  });
  bridge::refuse_pickle(cls);
  bridge::finish_class(cls);
}

void register_result(nb::module_& m) {
  using Py = PyLlamaCppInferenceResult;
  nb::class_<Py> cls(m, "LlamaCppInferenceResult", nb::is_final(),
                     "LlamaCppInferenceResult(*, finish_reason, model, usage, content=None)\n--\n\n"
                     "The result of one non-streaming llama.cpp inference call.");
  cls.def(
      "__init__",
      [](Py* self, nb::handle finish_reason, nb::handle model, nb::handle usage, nb::handle content) {
        core_llamacpp::LlamaCppInferenceResult record;
        record.finish_reason = bridge::arg_str(finish_reason, "finish_reason");
        record.model = bridge::arg_str(model, "model");
        record.usage = bridge::arg_instance<PyLlamaCppInferenceUsage>(usage, "usage").record;
        record.content = bridge::arg_opt_str(content, "content");
        new (self) Py{std::make_shared<const core_llamacpp::LlamaCppInferenceResult>(std::move(record))};
      },
      nb::kw_only(), nb::arg("finish_reason").none(), nb::arg("model").none(), nb::arg("usage").none(),
      nb::arg("content").none() = nb::none());
  bridge::def_getter(
      cls, "finish_reason", [](nb::handle self) { return bridge::self_instance<Py>(self).record->finish_reason; },
      "Why the model stopped generating.");
  bridge::def_getter(
      cls, "model", [](nb::handle self) { return bridge::self_instance<Py>(self).record->model; },
      "The model identifier that produced the result.");
  bridge::def_getter(
      cls, "usage",
      [](nb::handle self) {
        return bridge::new_instance(PyLlamaCppInferenceUsage{bridge::self_instance<Py>(self).record->usage});
      },
      "Token usage statistics.");
  bridge::def_getter(
      cls, "content", [](nb::handle self) { return opt_str(bridge::self_instance<Py>(self).record->content); },
      "The generated text content, if any.");
  cls.def("__repr__", [](nb::handle self) {
    const auto& r = *bridge::self_instance<Py>(self).record;
    return fmt::format("LlamaCppInferenceResult(model={}, finish_reason={})", debug_quoted(r.model),
                       debug_quoted(r.finish_reason));
  });
  bridge::refuse_pickle(cls);
  bridge::finish_class(cls);
}

void register_chunk(nb::module_& m) {
  using Py = PyLlamaCppInferenceChunk;
  nb::class_<Py> cls(m, "LlamaCppInferenceChunk", nb::is_final(),
                     "LlamaCppInferenceChunk(*, delta=None, finish_reason=None)\n--\n\n"
                     "One chunk of streaming llama.cpp inference.");
  cls.def(
      "__init__",
      [](Py* self, nb::handle delta, nb::handle finish_reason) {
        core_llamacpp::LlamaCppInferenceChunk record;
        record.delta = bridge::arg_opt_str(delta, "delta");
        record.finish_reason = bridge::arg_opt_str(finish_reason, "finish_reason");
        new (self) Py{std::move(record)};
      },
      nb::kw_only(), nb::arg("delta").none() = nb::none(), nb::arg("finish_reason").none() = nb::none());
  bridge::def_getter(
      cls, "delta", [](nb::handle self) { return opt_str(bridge::self_instance<Py>(self).record.delta); },
      "Incremental text content.");
  bridge::def_getter(
      cls, "finish_reason",
      [](nb::handle self) { return opt_str(bridge::self_instance<Py>(self).record.finish_reason); },
      "Set on the final chunk when generation stops.");
  cls.def("__repr__", [](nb::handle self) {
    const auto& r = bridge::self_instance<Py>(self).record;
    return fmt::format("LlamaCppInferenceChunk(delta={}, finish_reason={})", debug_optional(r.delta),
                       debug_optional(r.finish_reason));
  });
  bridge::refuse_pickle(cls);
  bridge::finish_class(cls);
}

// ---- the chunk stream ----

// The engine stream while it is open; pulls are served one at a time, in the order they reach the lock.
struct ChunkStreamSlot {
  runtime::RwLock lock;
  std::optional<core_llamacpp::LlamaCppEngineStream> stream;
};
struct PyLlamaCppInferenceChunkStream {
  std::shared_ptr<ChunkStreamSlot> slot;
};

struct Pulled {
  std::optional<core_llamacpp::LlamaCppInferenceChunk> chunk;
  std::optional<std::string> error;  // neither: the stream has ended
};

asio::awaitable<Pulled> pull(std::shared_ptr<ChunkStreamSlot> slot) {
  auto guard = co_await slot->lock.write();
  if (!slot->stream) co_return Pulled{};
  auto item = co_await slot->stream->next();
  if (!item) {
    slot->stream.reset();
    co_return Pulled{};
  }
  if (!*item) {
    std::string text = item->error().display();
    slot->stream.reset();
    co_return Pulled{std::nullopt, std::move(text)};
  }
  co_return Pulled{std::move(**item), std::nullopt};
}

void register_chunk_stream(nb::module_& m) {
  using Py = PyLlamaCppInferenceChunkStream;
  nb::class_<Py> cls(m, "LlamaCppInferenceChunkStream", nb::is_final(),
                     "Async iterator for use with `async for`: yields LlamaCppInferenceChunk items and ends with "
                     "StopAsyncIteration once the engine stream is exhausted.");
  cls.def(
      "__aiter__",
      [](nb::handle self) {
        bridge::self_instance<Py>(self);
        return nb::borrow(self);
      },
      nb::sig("def __aiter__(self)"));
  cls.def(
      "__anext__",
      [](nb::handle self) {
        return bridge::to_python_awaitable(pull(bridge::self_instance<Py>(self).slot), [](Pulled pulled) -> nb::object {
          if (pulled.error) raise_llamacpp_error(*pulled.error);
          if (!pulled.chunk) bridge::raise_stop_async_iteration("stream exhausted");
          return bridge::new_instance(PyLlamaCppInferenceChunk{std::move(*pulled.chunk)});
        });
      },
      nb::sig("def __anext__(self)"));
  bridge::refuse_pickle(cls);
  bridge::finish_class(cls);
}

}  // namespace

void register_llamacpp(nb::module_& m) {
  register_provider(m);
  register_message_input(m);
  register_role(m);
  register_chunk(m);
  register_chunk_stream(m);
  register_result(m);
  register_usage(m);
}

}  // namespace travik::python::local
