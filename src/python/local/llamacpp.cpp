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
#include "llm/completion.h"
#include "llm/shared_async_stream.h"
#include "llm/stream_chunk.h"
#include "local/llamacpp/completion_adapter.h"
#include "local/llamacpp/provider.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/new_instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/local/engine_chunk_stream.h"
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

// Shared by raise_llamacpp_error and the chunk stream's iteration, so provider failures and stream
// failures reach Python as the same exception class.
constexpr const char* kErrorClass = "LlamaCppError";

// Being noreturn matters to the result handlers below: they test for an error, call this, and then
// dereference the result with no else branch.
[[noreturn]] void raise_llamacpp_error(std::string_view text) { bridge::raise_family_error(kErrorClass, text); }

// Keeps an absent value apart from an empty one: nullopt becomes None, while an engaged empty
// string becomes "". The explicit length also carries any embedded NUL bytes through to Python.
nb::object opt_str(const std::optional<std::string>& value) {
  if (!value) return nb::none();
  return nb::str(value->data(), value->size());
}

// ---- the provider ----

struct PyLlamaCppProvider {
  // Shared ownership: the methods below receive this pointer as their Model argument, and stream
  // hands it on to stream_into_callback.
  std::shared_ptr<core_llamacpp::LlamaCppModel> model;
};

// The text before the "--" line follows CPython's signature convention for docstrings, so it is
// written by hand and has to change together with the arguments given to cls.init.
const char* const kProviderDoc =
    "LlamaCppProvider(*, options=None)\n--\n\n"
    "A local llama.cpp completion provider: runs a GGUF model fully on this device and needs no API key. The "
    "model loads lazily on the first inference call; await `load()` to pre-warm it.\n\n"
    "    provider = LlamaCppProvider(options=LlamaCppOptions(model_path=\"/models/model-q4_k_m.gguf\"))\n"
    "    response = await provider.complete([ChatMessage.user(\"Hello\")])";

// The chunk dict of this class: exactly "delta", "finish_reason" and "tool_calls".
nb::dict chunk_dict(const llm::StreamChunk& chunk) {
  // "delta" and "finish_reason" are set even when the chunk lacks them, as None, so a callback can
  // index both keys without testing for them first. A final chunk with no text and the finish
  // reason "stop" gives delta None and finish_reason "stop".
  nb::dict out;
  out["delta"] = opt_str(chunk.delta);
  out["finish_reason"] = opt_str(chunk.finish_reason);
  types::insert_tool_calls_py(out, chunk.tool_calls);
  return out;
}

// The error half of the CallbackShape that stream passes on. It forwards to raise_llamacpp_error,
// so a failure while streaming looks the same to the caller as one from complete.
void raise_stream_error(std::string_view text) { raise_llamacpp_error(text); }

using Model = std::shared_ptr<core_llamacpp::LlamaCppModel>;

// The request of `complete` and `stream`, converted on the calling thread.
llm::CompletionRequest request_arg(nb::handle messages, nb::handle options) {
  // Messages are converted before options, so when both arguments are wrong the error about
  // messages is the one raised. The options pointer is used straight away to build the request and
  // is not kept here.
  std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
  const auto* opts = providers::completion_options_arg(options, "options");
  return providers::build_request(std::move(records), opts);
}

// Turns a result without a value into Python's None, or raises the library error. The load method
// uses it; unload has its own handler that ignores the result.
nb::object none_or_raise(llm::LlmResult<void> result) {
  if (!result) raise_llamacpp_error(result.error().display());
  return nb::none();
}

// Builds the provider class on top of HandleClass, where each lambda receives the held model
// instead of the Python object. The awaitable entries come in pairs: the first function starts the
// engine call, the second turns its finished result into a Python object or an exception.
void register_provider(nb::module_& m) {
  using Cls = bridge::HandleClass<&PyLlamaCppProvider::model>;
  Cls cls(m, "LlamaCppProvider", kProviderDoc);
  cls.init(
      [](nb::handle options) {
        // With options left out or None, this yields a default-constructed record, so whether a
        // missing model path is acceptable is decided by from_options and not here.
        core_local::LlamaCppOptions record = llamacpp_options_arg(options, "options");
        auto provider = core_llamacpp::LlamaCppProvider::from_options(std::move(record));
        // A refused configuration raises from the constructor itself, before a model is made, so
        // the dereference below is reached only with a provider present.
        if (!provider) raise_llamacpp_error(provider.error().display());
        return std::make_shared<core_llamacpp::LlamaCppModel>(std::move(*provider));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  cls.awaitable(
      "complete",
      [](const Model& model, nb::handle messages, nb::handle options) {
        // The request owns the converted messages before the engine is called, so the engine works
        // on C++ records and not on the caller's Python list.
        return model->complete(request_arg(messages, options));
      },
      [](llm::LlmResult<llm::CompletionResponse> result) -> nb::object {
        // The check has to come before the move below, since a failed result holds no response to
        // take.
        if (!result) raise_llamacpp_error(result.error().display());
        return types::completion_response_to_py(std::move(*result));
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def complete(self, messages, options=None)"),
      "Generate one whole answer to the messages; resolves to a CompletionResponse.");
  // Registered with method and not awaitable because stream_into_callback already returns the
  // object handed to Python. The parameter types MessagesParam and OptionsParam take the place of
  // the request_arg conversion used by complete, and both paths meet in build_request.
  cls.method(
      "stream",
      [](const Model& model, providers::MessagesParam messages, nb::handle on_chunk, providers::OptionsParam options) {
        return providers::stream_into_callback(model, providers::build_request(std::move(*messages), *options),
                                               on_chunk, providers::CallbackShape{&chunk_dict, &raise_stream_error});
      },
      nb::arg("messages").none(), nb::arg("on_chunk").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def stream(self, messages, on_chunk, options=None)"),
      "Stream the answer: the callback receives each chunk as a dict with \"delta\", \"finish_reason\" and "
      "\"tool_calls\" (an async def callback is awaited, in order); resolves to None at the end.");
  // The three entries treat their outcomes differently: load raises on failure through
  // none_or_raise, unload drops its result and resolves to None whatever it holds, and is_loaded
  // passes a plain bool through.
  cls.awaitable(
         "load", [](const Model& model) { return model->load(); }, &none_or_raise, nb::sig("def load(self)"),
         "Load the model now (idempotent: a no-op when it is loaded).")
      .awaitable(
          "unload", [](const Model& model) { return model->unload(); },
          [](llm::LlmResult<void>) -> nb::object { return nb::none(); }, nb::sig("def unload(self)"),
          "Free the loaded model; a later call loads it again.")
      .awaitable(
          "is_loaded", [](const Model& model) { return model->is_loaded(); },
          [](bool loaded) -> nb::object { return nb::bool_(loaded); }, nb::sig("def is_loaded(self)"),
          "Whether the model is loaded.")
      .getter(
          "model_id", [](const core_llamacpp::LlamaCppModel& model) { return model.model_id(); },
          "The configured model path, or \"llamacpp\".")
      .repr([](const core_llamacpp::LlamaCppModel& model) {
        // The id is placed between single quotes as it stands, without escaping, so a path
        // containing a quote shows it raw. With no better name configured the text is
        // LlamaCppProvider(model_id='llamacpp').
        return fmt::format("LlamaCppProvider(model_id='{}')", model.model_id());
      });
  bridge::refuse_pickle(cls);
}

// ---- the records ----

struct PyLlamaCppChatRole {
  // Holds the enum value itself; RoleClass is bound to this member, and role_arg reads it back out
  // of a Python argument.
  LlamaCppChatRole value;
};
struct PyLlamaCppChatMessageInput {
  // Holds the record by value, so each Python message owns its own role and text.
  core_llamacpp::LlamaCppChatMessage record;
};
struct PyLlamaCppInferenceUsage {
  core_llamacpp::LlamaCppInferenceUsage record;
};
struct PyLlamaCppInferenceResult {
  core_llamacpp::LlamaCppInferenceResult record;
};
struct PyLlamaCppInferenceChunk {
  core_llamacpp::LlamaCppInferenceChunk record;
};

}  // namespace
}  // namespace travik::python::local

namespace travik::python::bridge {
// Links the usage record to its Python class, which the usage field of LlamaCppInferenceResult
// relies on. The specialization must be declared before register_result causes the template to be
// instantiated, and in a namespace that encloses the primary template, which is why the anonymous
// namespace is closed and reopened around it.
template <>
struct PyOf<travik::local::llamacpp::LlamaCppInferenceUsage> {
  using type = local::PyLlamaCppInferenceUsage;
};
}  // namespace travik::python::bridge

namespace travik::python::local {
namespace {

// Indexed by the numeric value of LlamaCppChatRole, both by the enum class and by the message
// repr, so the order must follow the enumerators. A role with value 2, for example, prints as
// Assistant.
constexpr std::array<const char*, 4> kRoleNames = {"System", "User", "Assistant", "Tool"};

using RoleClass = bridge::EnumClass<&PyLlamaCppChatRole::value>;

void register_role(nb::module_& m) {
  RoleClass cls(m, "LlamaCppChatRole", "The role of a chat message in llama.cpp inference inputs.", kRoleNames);
  // The special methods and refusals are defined first, then the class is finished, and the
  // members are added last; register_option_enum in the options file keeps the same sequence.
  cls.def_repr_and_str().def_int().def_equality(bridge::EnumEquality::kIndexLenient).def_no_hash();
  cls.refuse_construction();
  bridge::refuse_pickle(cls);
  bridge::finish_class(cls);
  cls.add_members();
}

// The argument is declared to let None through nanobind, so the type check happens here, with the
// argument's name at hand for the error.
LlamaCppChatRole role_arg(nb::handle role, const char* name) {
  return bridge::arg_instance<PyLlamaCppChatRole>(role, name).value;
}

void register_message_input(nb::module_& m) {
  using Py = PyLlamaCppChatMessageInput;
  using R = core_llamacpp::LlamaCppChatMessage;
  // Offers two ways to build the same record: a keyword-only constructor and the create factory,
  // whose arguments may also be positional. Both convert the role with role_arg, so they accept
  // the same values.
  bridge::RecordClass<Py> cls(m, "LlamaCppChatMessageInput",
                              "LlamaCppChatMessageInput(*, role, text)\n--\n\n"
                              "One chat message for llama.cpp inference. llama.cpp messages are text-only: "
                              "multimodal inputs are not supported by this backend.");
  using Role = bridge::Converted<&R::role, &role_arg>;
  // The template list and the nb::arg list are matched by position, role first and text second.
  // Reordering one without the other would bind a value to the wrong member.
  cls.init<Role{}, &R::text>(nb::kw_only(), nb::arg("role").none(), nb::arg("text").none());
  bridge::def_record_factory<R, Role{}, &R::text>(
      cls, "create", [](R record) { return bridge::new_instance(Py{std::move(record)}); }, nb::arg("role").none(),
      nb::arg("text").none(), nb::sig("def create(role, text)"), "Build a chat message through the typed factory.");
  // Role needs a getter of its own because the record stores the C++ enum; the getter looks up the
  // matching Python member each time it is read.
  cls.getter(
         "role", [](const R& r) { return RoleClass::member(r.role); }, "The role that produced the message.")
      .field<&R::text>("text", "The textual content of the message.")
      .repr([](const R& r) {
        // The message text is left out and only its length shown. That length counts UTF-8 bytes,
        // not characters, so "héllo" gives text_len=6.
        return fmt::format("LlamaCppChatMessageInput(role={}, text_len={})", kRoleNames[static_cast<int>(r.role)],
                           r.text.size());
      })
      .refuse_pickle();
}

void register_usage(nb::module_& m) {
  using R = core_llamacpp::LlamaCppInferenceUsage;
  bridge::RecordClass<PyLlamaCppInferenceUsage> cls(m, "LlamaCppInferenceUsage",
                                                    "LlamaCppInferenceUsage(*, prompt_tokens=0, completion_tokens=0, "
                                                    "total_tokens=0, total_time_sec=0.0)\n--\n\n"
                                                    "Token usage statistics of one llama.cpp inference call.");
  // The four counters are independent inputs and nothing here adds them up: passing
  // prompt_tokens=3 and completion_tokens=4 alone leaves total_tokens at 0.
  cls.init<&R::prompt_tokens, &R::completion_tokens, &R::total_tokens, &R::total_time_sec>(
      nb::kw_only(), nb::arg("prompt_tokens").none() = 0, nb::arg("completion_tokens").none() = 0,
      nb::arg("total_tokens").none() = 0, nb::arg("total_time_sec").none() = 0.0);
  cls.field<&R::prompt_tokens>("prompt_tokens", "Tokens in the prompt.")
      .field<&R::completion_tokens>("completion_tokens", "Tokens generated.")
      .field<&R::total_tokens>("total_tokens", "Total tokens (prompt plus completion).")
      .field<&R::total_time_sec>("total_time_sec", "Total wall-clock inference time in seconds.")
      .repr([](const R& r) {
        // The labels are shorter than the attribute names, so this text is for reading and cannot
        // be pasted back as a constructor call.
        return fmt::format("LlamaCppInferenceUsage(prompt={}, completion={}, total={}, time_sec={})", r.prompt_tokens,
                           r.completion_tokens, r.total_tokens, display_float_text(r.total_time_sec));
      })
      .refuse_pickle();
}

void register_result(nb::module_& m) {
  using R = core_llamacpp::LlamaCppInferenceResult;
  bridge::RecordClass<PyLlamaCppInferenceResult> cls(
      m, "LlamaCppInferenceResult",
      "LlamaCppInferenceResult(*, finish_reason, model, usage, content=None)\n--\n\n"
      "The result of one non-streaming llama.cpp inference call.");
  // Content is the only argument with a default; finish_reason, model and usage must be given. It
  // therefore stands last, apart from the order in which a reader might look for it.
  cls.init<&R::finish_reason, &R::model, &R::usage, &R::content>(nb::kw_only(), nb::arg("finish_reason").none(),
                                                                 nb::arg("model").none(), nb::arg("usage").none(),
                                                                 nb::arg("content").none() = nb::none());
  cls.field<&R::finish_reason>("finish_reason", "Why the model stopped generating.")
      .field<&R::model>("model", "The model identifier that produced the result.")
      .field<&R::usage>("usage", "Token usage statistics.")
      .field<&R::content>("content", "The generated text content, if any.")
      .repr([](const R& r) {
        // Usage and content are left out, so a long answer does not fill a log line; the two
        // strings shown go through debug_quoted.
        return fmt::format("LlamaCppInferenceResult(model={}, finish_reason={})", debug_quoted(r.model),
                           debug_quoted(r.finish_reason));
      })
      .refuse_pickle();
}

void register_chunk(nb::module_& m) {
  using R = core_llamacpp::LlamaCppInferenceChunk;
  bridge::RecordClass<PyLlamaCppInferenceChunk> cls(m, "LlamaCppInferenceChunk",
                                                    "LlamaCppInferenceChunk(*, delta=None, finish_reason=None)\n--\n\n"
                                                    "One chunk of streaming llama.cpp inference.");
  // Both values default to None, so an empty chunk is a valid object, and a chunk may carry text,
  // a finish reason, both or neither.
  cls.init<&R::delta, &R::finish_reason>(nb::kw_only(), nb::arg("delta").none() = nb::none(),
                                         nb::arg("finish_reason").none() = nb::none());
  cls.field<&R::delta>("delta", "Incremental text content.")
      .field<&R::finish_reason>("finish_reason", "Set on the final chunk when generation stops.")
      .repr([](const R& r) {
        return fmt::format("LlamaCppInferenceChunk(delta={}, finish_reason={})", debug_optional(r.delta),
                           debug_optional(r.finish_reason));
      })
      .refuse_pickle();
}

// ---- the chunk stream ----

using SharedChunks = llm::SharedAsyncStream<core_llamacpp::LlamaCppResult<core_llamacpp::LlamaCppInferenceChunk>>;

// The engine stream sits behind a shared pointer, so the Python iterator can share it with other
// holders instead of owning it alone.
struct PyLlamaCppInferenceChunkStream {
  std::shared_ptr<SharedChunks> slot;
};

void register_chunk_stream(nb::module_& m) {
  using Py = PyLlamaCppInferenceChunkStream;
  bridge::HandleClass<&Py::slot> cls(m, "LlamaCppInferenceChunkStream",
                                     "Async iterator for use with `async for`: yields LlamaCppInferenceChunk items "
                                     "and ends with StopAsyncIteration once the engine stream is exhausted.");
  // The iteration protocol comes from the shared helper; this class supplies the exception name
  // and the step that moves each engine chunk into a fresh Python object.
  define_chunk_iteration(cls, kErrorClass, [](core_llamacpp::LlamaCppInferenceChunk chunk) -> nb::object {
    return bridge::new_instance(PyLlamaCppInferenceChunk{std::move(chunk)});
  });
  bridge::refuse_pickle(cls);
}

}  // namespace

// Message input may be registered before the role class because its role getter looks up the
// member when the attribute is read, not while the class is being defined.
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
