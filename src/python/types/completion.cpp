// Python class CompletionResponse: read-only attributes, the dict-style access kept for callers written
// against the older dict-shaped result, and the reader of responses returned by Python code.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string_view>

#include "base/json/record.h"
#include "llm/finish_reason.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/types/completion_dicts.h"
#include "python/convert/json_value.h"
#include "python/bridge/instance.h"
#include "python/convert/py_decoder.h"
#include "python/convert/py_encoder.h"
#include "python/bridge/py_text.h"
#include "python/families.h"
#include "python/types/artifacts.h"
#include "python/types/completion_types.h"
#include "python/types/finish_reason.h"
#include "python/types/media.h"
#include "python/types/message_types.h"
#include "python/types/usage.h"

namespace nb = nanobind;

namespace travik::python::types {

using bridge::py_optional_str;

namespace {

const char* const kCompletionResponseDoc =
    "The result of a chat completion.\n\n"
    "Supports both attribute access and dict-style access for backwards compatibility:\n\n"
    "    response.content        # attribute\n"
    "    response[\"content\"]     # dict-style";

// The fourteen dict-style keys, in the order keys() lists them.
constexpr std::string_view kKeys[] = {"content", "model",  "finish_reason", "tool_calls", "usage",
                                      "cost",    "timing", "images",        "audio",      "videos",
                                      "metadata", "reasoning", "citations",  "artifacts"};

const llm::CompletionResponse& response_of(nb::handle self) {
  return bridge::self_instance<PyCompletionResponse>(self, "CompletionResponse").record;
}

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
  if (e.error()) throw nb::value_error(e.error()->display().c_str());
  return e.take();
}

template <class T>
nb::object json_form(const T& value) {
  return sorted_py([&](json::Encoder& e) { json::Codec<T>::write(e, value); });
}

nb::object dict_style_value(const llm::CompletionResponse& r, std::string_view key) {
  if (key == "content") return py_optional_str(r.content);
  if (key == "model") return nb::str(r.model.data(), r.model.size());
  if (key == "finish_reason") return py_optional_str(r.finish_reason);
  if (key == "tool_calls") return json_form(r.tool_calls);
  if (key == "usage") {
    if (!r.usage) return nb::none();
    Json usage = {{"completion_tokens", r.usage->completion_tokens},
                  {"prompt_tokens", r.usage->prompt_tokens},
                  {"total_tokens", r.usage->total_tokens}};
    return convert::json_to_py(usage);
  }
  if (key == "cost") return r.cost ? nb::object(nb::float_(*r.cost)) : nb::none();
  if (key == "timing") return r.timing ? nb::cast(PyRequestTiming{*r.timing}) : nb::none();
  if (key == "images") return json_form(r.images);
  if (key == "audio") return json_form(r.audio);
  if (key == "videos") return json_form(r.videos);
  if (key == "metadata") return convert::json_to_py(r.metadata.get());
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
  throw nb::key_error(std::string(key).c_str());
}

}  // namespace


nb::object completion_response_to_py(llm::CompletionResponse response) {
  return nb::cast(PyCompletionResponse{std::move(response)});
}

const llm::CompletionResponse* completion_response_of(nb::handle object) {
  if (!nb::isinstance<PyCompletionResponse>(object)) return nullptr;
  return &nb::inst_ptr<PyCompletionResponse>(object)->record;
}

Result<llm::CompletionResponse, json::JsonError> completion_response_from_py(nb::handle value) {
  return convert::read_py<llm::CompletionResponse>(value);
}


void register_completion(nb::module_& m) {
  nb::class_<PyCompletionResponse> cls(m, "CompletionResponse", nb::is_final(), kCompletionResponseDoc);
  using bridge::def_getter;
  def_getter(cls, "content", [](nb::handle self) { return py_optional_str(response_of(self).content); }, nullptr);
  def_getter(
      cls, "model",
      [](nb::handle self) {
        const std::string& model = response_of(self).model;
        return nb::str(model.data(), model.size());
      },
      nullptr);
  def_getter(cls, "finish_reason", [](nb::handle self) { return py_optional_str(response_of(self).finish_reason); },
             nullptr);
  def_getter(cls, "tool_calls", [](nb::handle self) { return tool_calls_to_py(response_of(self).tool_calls); },
             nullptr);
  def_getter(
      cls, "usage",
      [](nb::handle self) {
        const auto& usage = response_of(self).usage;
        return usage ? nb::cast(PyTokenUsage{*usage}) : nb::none();
      },
      nullptr);
  def_getter(
      cls, "cost",
      [](nb::handle self) {
        const auto& cost = response_of(self).cost;
        return cost ? nb::object(nb::float_(*cost)) : nb::none();
      },
      nullptr);
  def_getter(
      cls, "timing",
      [](nb::handle self) {
        const auto& timing = response_of(self).timing;
        return timing ? nb::cast(PyRequestTiming{*timing}) : nb::none();
      },
      nullptr);
  def_getter(cls, "images", [](nb::handle self) { return bridge::records_into_pylist<PyGeneratedImage>(response_of(self).images); },
             nullptr);
  def_getter(cls, "audio", [](nb::handle self) { return bridge::records_into_pylist<PyGeneratedAudio>(response_of(self).audio); },
             nullptr);
  def_getter(cls, "videos", [](nb::handle self) { return bridge::records_into_pylist<PyGeneratedVideo>(response_of(self).videos); },
             nullptr);
  // Provider data: the conversion never decodes a pickle marker (it stays a one-key dict).
  def_getter(
      cls, "metadata_extra", [](nb::handle self) { return convert::json_to_py(response_of(self).metadata.get()); },
      nullptr);
  def_getter(
      cls, "reasoning",
      [](nb::handle self) {
        const auto& reasoning = response_of(self).reasoning;
        return reasoning ? nb::cast(PyReasoningTrace{*reasoning}) : nb::none();
      },
      "Reasoning trace from models that expose one (Anthropic extended thinking,\n"
      "DeepSeek R1, OpenAI o-series, xAI Grok, Gemini thoughts).");
  def_getter(
      cls, "citations", [](nb::handle self) { return bridge::records_into_pylist<PyCitation>(response_of(self).citations); },
      "Web/document citations backing the model's statement (Perplexity,\n"
      "Gemini grounding, Anthropic web search).");
  def_getter(
      cls, "artifacts", [](nb::handle self) { return bridge::records_into_pylist<PyArtifact>(response_of(self).artifacts); },
      "Typed inline artifacts extracted from the response (SVG, code blocks,\n"
      "markdown, mermaid, html, latex, json, custom).");
  cls.def(
      "finish_reason_normalized",
      [](nb::handle self) -> nb::object {
        const auto& raw = response_of(self).finish_reason;
        if (!raw) return nb::none();
        return nb::cast(PyFinishReason{llm::FinishReason::from_provider_string(*raw)});
      },
      nb::sig("def finish_reason_normalized(self)"),
      "Lazily map the raw provider finish-reason string into a normalized ``FinishReason``.\n\n"
      "Returns ``None`` when the provider reported no finish reason.");
  cls.def(
      "keys",
      [](nb::handle self) {
        response_of(self);
        nb::list keys;
        for (std::string_view key : kKeys) keys.append(nb::str(key.data(), key.size()));
        return keys;
      },
      nb::sig("def keys(self)"), "The fourteen keys of the dict-style access, in a fixed order.");
  cls.def(
      "__getitem__",
      [](nb::handle self, nb::handle key) { return dict_style_value(response_of(self), bridge::arg_str(key, "key")); },
      nb::arg("key").none());
  // `__getitem__` alone would make the interpreter iterate with integer keys; the dict-style access
  // is not a sequence, so iteration and `in` are refused outright.
  cls.attr("__iter__") = nb::none();
  cls.def("__repr__", [](nb::handle self) {
    const auto& r = response_of(self);
    return fmt::format("CompletionResponse(model='{}', content='{}')", r.model, r.content.value_or(""));
  });
  bridge::finish_class(cls);
}

}  // namespace travik::python::types
