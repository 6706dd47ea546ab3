// Python class CompletionResponse: read-only attributes, the dict-style access kept for callers written
// against the older dict-shaped result, and the reader of responses returned by Python code.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <string_view>

#include "base/json/record.h"
#include "llm/finish_reason.h"
#include "python/bridge/errors.h"
#include "python/bridge/args.h"
#include "python/bridge/record_class.h"
#include "python/convert/py_decoder.h"
#include "python/convert/json_value.h"
#include "python/convert/py_encoder.h"
#include "python/families.h"
#include "python/types/completion_dicts.h"
#include "python/types/artifacts.h"
#include "python/types/completion.h"
#include "python/types/tools.h"
#include "python/types/finish_reason.h"
#include "python/types/media.h"
#include "python/types/usage.h"

namespace nb = nanobind;

namespace travik::python::types {

using bridge::to_py;

namespace {

const char* const kCompletionResponseDoc =
    "The result of a chat completion.\n\n"
    "Supports both attribute access and dict-style access for backwards compatibility:\n\n"
    "    response.content        # attribute\n"
    "    response[\"content\"]     # dict-style";

// The fourteen dict-style keys, in the order keys() lists them.
constexpr std::string_view kKeys[] = {"content",  "model",     "finish_reason", "tool_calls", "usage",
                                      "cost",     "timing",    "images",        "audio",      "videos",
                                      "metadata", "reasoning", "citations",     "artifacts"};

// Dict-style forms of reasoning traces and citations (types::citation_dict_spec, shared with stream chunks) leave
// out the optional texts and offsets that are absent, unlike the records' own JSON forms.
const json::RecordSpec& reasoning_dict_spec() {
  using json::field;
  using json::kSkipNone;
  using R = llm::ReasoningTrace;
  static const json::RecordSpec spec("struct ReasoningTrace", {
                                                                  field<&R::text>("text"),
                                                                  field<&R::signature>("signature", kSkipNone),
                                                                  field<&R::redacted>("redacted"),
                                                                  field<&R::effort>("effort", kSkipNone),
                                                              });
  return spec;
}

// Dict-style values list their keys sorted, as dicts made from JSON values do; they are written straight to
// Python with the keys put in order. A record that cannot be written raises ValueError.
nb::object sorted_py(FunctionRef<void(json::Encoder&)> write) {
  convert::PyEncoder e({.sorted_keys = true});
  write(e);
  if (e.error()) bridge::raise_value_error(e.error()->display());
  return e.take();
}

template <class T>
nb::object json_form(const T& value) {
  return sorted_py([&](json::Encoder& e) { json::Codec<T>::write(e, value); });
}

nb::object dict_style_value(const llm::CompletionResponse& r, std::string_view key) {
  if (key == "content") return to_py(r.content);
  if (key == "model") return to_py(r.model);
  if (key == "finish_reason") return to_py(r.finish_reason);
  if (key == "tool_calls") return json_form(r.tool_calls);
  if (key == "usage") {
    if (!r.usage) return nb::none();
    nb::dict usage;  // keys sorted, as every dict-style value
    usage["completion_tokens"] = to_py(r.usage->completion_tokens);
    usage["prompt_tokens"] = to_py(r.usage->prompt_tokens);
    usage["total_tokens"] = to_py(r.usage->total_tokens);
    return usage;
  }
  if (key == "cost") return to_py(r.cost);
  if (key == "timing") return to_py(r.timing);
  if (key == "images") return json_form(r.images);
  if (key == "audio") return json_form(r.audio);
  if (key == "videos") return json_form(r.videos);
  if (key == "metadata") return convert::json_to_plain_py(r.metadata.get());
  if (key == "reasoning") {
    if (!r.reasoning) return nb::none();
    return sorted_py([&](json::Encoder& e) { json::write_record(e, reasoning_dict_spec(), &*r.reasoning); });
  }
  if (key == "citations") {
    return sorted_py([&](json::Encoder& e) {
      e.begin_array();
      for (const llm::Citation& citation : r.citations) json::write_record(e, types::citation_dict_spec(), &citation);
      e.end_array();
    });
  }
  if (key == "artifacts") return json_form(r.artifacts);
  bridge::raise_key_error(bridge::py_str(key));
}

// A response passes through every layer of a call on its way here: it is built in the new object itself rather
// than in a temporary that the object is then made from.
template <class Response>
nb::object response_object(Response&& response) {
  nb::object object = nb::inst_alloc(nb::type<PyCompletionResponse>());
  new (nb::inst_ptr<PyCompletionResponse>(object)) PyCompletionResponse{std::forward<Response>(response)};
  nb::inst_mark_ready(object);
  return object;
}
}  // namespace

nb::object completion_response_to_py(llm::CompletionResponse&& response) {
  return response_object(std::move(response));
}

nb::object completion_response_to_py(const llm::CompletionResponse& response) { return response_object(response); }

const llm::CompletionResponse* completion_response_of(nb::handle object) {
  if (!nb::isinstance<PyCompletionResponse>(object)) return nullptr;
  return &nb::inst_ptr<PyCompletionResponse>(object)->record;
}

Result<llm::CompletionResponse, json::JsonError> completion_response_from_py(nb::handle value) {
  return convert::read_py<llm::CompletionResponse>(value);
}

void register_completion(nb::module_& m) {
  using R = llm::CompletionResponse;
  using Cls = bridge::RecordClass<PyCompletionResponse>;
  Cls cls(m, "CompletionResponse", kCompletionResponseDoc);
  cls.field<&R::content>("content")
      .field<&R::model>("model")
      .field<&R::finish_reason>("finish_reason")
      .field<&R::tool_calls>("tool_calls")
      .field<&R::usage>("usage")
      .field<&R::cost>("cost")
      .field<&R::timing>("timing")
      .field<&R::images>("images")
      .field<&R::audio>("audio")
      .field<&R::videos>("videos")
      // Provider data, plain: a pickle or session-reference marker stays the one-key dict it is.
      .getter("metadata_extra", [](const R& r) { return convert::json_to_plain_py(r.metadata.get()); })
      .field<&R::reasoning>("reasoning",
                            "Reasoning trace from models that expose one (Anthropic extended thinking,\n"
                            "DeepSeek R1, OpenAI o-series, xAI Grok, Gemini thoughts).")
      .field<&R::citations>("citations",
                            "Web/document citations backing the model's statement (Perplexity,\n"
                            "Gemini grounding, Anthropic web search).")
      .field<&R::artifacts>("artifacts",
                            "Typed inline artifacts extracted from the response (SVG, code blocks,\n"
                            "markdown, mermaid, html, latex, json, custom).");
  cls.method(
      "finish_reason_normalized",
      [](const R& r) -> nb::object {
        if (!r.finish_reason) return nb::none();
        return to_py(llm::FinishReason::from_provider_string(*r.finish_reason));
      },
      "Lazily map the raw provider finish-reason string into a normalized ``FinishReason``.\n\n"
      "Returns ``None`` when the provider reported no finish reason.");
  cls.method(
      "keys",
      [](const R&) {
        nb::list keys;
        for (std::string_view key : kKeys) keys.append(bridge::py_str(key));
        return keys;
      },
      "The fourteen keys of the dict-style access, in a fixed order.");
  cls.def(
      "__getitem__",
      [](nb::handle self, nb::handle key) { return dict_style_value(Cls::of(self), bridge::arg_str(key, "key")); },
      nb::arg("key").none());
  // `__getitem__` alone would make the interpreter iterate with integer keys; the dict-style access
  // is not a sequence, so iteration and `in` are refused outright.
  cls.attr("__iter__") = nb::none();
  cls.repr([](const R& r) {
    return fmt::format("CompletionResponse(model='{}', content='{}')", r.model, r.content.value_or(""));
  });
}

}  // namespace travik::python::types
