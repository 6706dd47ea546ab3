// Python classes of tool use: ToolDefinition, ToolCall, ToolOutput and LlmPayload.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/binding_error.h"
#include "python/bridge/errors.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/convert/py_encoder.h"
#include "python/families.h"
#include "python/types/tools.h"

namespace nb = nanobind;

namespace travik::python::types {

using bridge::arg_str;

namespace {

// The text before "--" follows CPython's text-signature form, so help() and inspect show it as the
// class's call signature. It is written by hand and must change together with the argument list in
// register_tool_definition.
const char* const kToolDefinitionDoc =
    "ToolDefinition(*, name, description, parameters)\n--\n\n"
    "A tool offered to the model: name, description and a JSON-schema of its parameters.\n\n"
    "This is the canonical Python form of a tool definition, distinct from [`ToolDef`], which adds a Python\n"
    "handler for the agent loop. Use it to describe a tool without a handler:\n\n"
    "    ToolDefinition(\n"
    "        name=\"web_search\",\n"
    "        description=\"Search the web.\",\n"
    "        parameters={\"type\": \"object\", \"properties\": {\"query\": {\"type\": \"string\"}}},\n"
    "    )";

const char* const kToolOutputDoc =
    "ToolOutput(data, llm_override=None)\n--\n\n"
    "Two-channel tool result: structured ``data`` for callers, and an optional ``llm_override`` for what the\n"
    "model sees on the next turn.\n\n"
    "Returning a bare dict, list or str from a tool handler equals ``ToolOutput(data=value)`` with no\n"
    "override; each provider then applies its default conversion of ``data``.";

// No signature heads this text because register_llm_payload binds no constructor; instances come
// from the static factories.
const char* const kLlmPayloadDoc =
    "Provider-aware override for what the LLM sees as a tool result.\n\n"
    "Construct via the factories. ``text`` works on every provider. ``json`` is consumed natively by\n"
    "Anthropic and Gemini and stringified on the wire by OpenAI and Responses. With ``provider_raw`` the\n"
    "named provider receives ``value`` verbatim, while every other provider falls back to its default\n"
    "conversion of ``ToolOutput.data``.";

// Resolves a provider name given from Python. A value that arg_str refuses is reported under the
// argument name "provider"; an unknown name, say "foo", raises "unknown provider: 'foo' (expected
// one of: ...)". The list of names is spelled out here and again in the docstring of provider_raw,
// so a new provider means editing both.
llm::ProviderId provider_arg(nb::handle provider) {
  std::string name = arg_str(provider, "provider");
  auto id = llm::provider_id_from_name(name);
  if (!id) {
    bridge::raise_binding_error(bridge::BindingError::invalid_argument(fmt::format(
        "unknown provider: '{}' (expected one of: openai, openai_compat, azure, anthropic, gemini, responses, fal)",
        name)));
  }
  // Reached only with a value: the branch above leaves by raising, and the dereference relies on
  // that.
  return *id;
}

// The tool classes were bound as nanobind properties: their getters refuse a None receiver as such.
template <class Py>
using ToolClass = bridge::RecordClass<Py, bridge::NoneReceiver::kRefused>;

// Each argument is marked none() so that nanobind's dispatch lets None through; the record class's
// own argument conversion then deals with it, instead of a generic overload error.
void register_tool_definition(nb::module_& m) {
  using R = llm::ToolDefinition;
  ToolClass<PyToolDefinition> cls(m, "ToolDefinition", kToolDefinitionDoc);
  // The member pointers pair with the nb::arg names by position. Swapping two pointers without
  // swapping their names would fill the wrong field and may still compile.
  cls.init<&R::name, &R::description, &R::parameters>(nb::kw_only(), nb::arg("name").none(),
                                                      nb::arg("description").none(), nb::arg("parameters").none());
  cls.field<&R::name>("name", "The unique name of the tool.")
      .field<&R::description>("description", "A human-readable description of what the tool does.")
      .field<&R::parameters>("parameters", "JSON-schema describing the tool's input parameters, as a Python dict.")
      .repr([](const R& r) {
        // The schema is left out, so two definitions that differ only in parameters print alike.
        return fmt::format("ToolDefinition(name={}, description={})", debug_quoted(r.name),
                           debug_quoted(r.description));
      });
}

// Binds the keyword-only constructor, the getters and the repr of a tool call. The repr shows id
// and name but not arguments, so it cannot be used to tell whether two calls pass the same input.
void register_tool_call(nb::module_& m) {
  using R = llm::ToolCall;
  ToolClass<PyToolCall> cls(m, "ToolCall",
                            "ToolCall(*, id, name, arguments)\n--\n\n"
                            "A tool invocation requested by the model.\n\n"
                            "Returned in ``CompletionResponse.tool_calls`` and ``StreamChunk.tool_calls``.");
  cls.init<&R::id, &R::name, &R::arguments>(nb::kw_only(), nb::arg("id").none(), nb::arg("name").none(),
                                            nb::arg("arguments").none());
  cls.field<&R::id>("id", "Provider-assigned identifier for this specific invocation.")
      .field<&R::name>("name", "The name of the tool to invoke.")
      // Provider data: the conversion never decodes a pickle marker (it stays a one-key dict).
      .field<&R::arguments>("arguments", "The arguments to pass to the tool, as a parsed Python value.")
      .repr(
          [](const R& r) { return fmt::format("ToolCall(id={}, name={})", debug_quoted(r.id), debug_quoted(r.name)); });
}

void register_tool_output(nb::module_& m) {
  using R = llm::ToolOutput;
  // Unlike the two classes above there is no kw_only here, so ToolOutput(value, payload) works
  // positionally. The pointers therefore have to stay in Python's argument order, data first, and
  // the Later wrapper is what postpones the handling of data. If both arguments are bad, the error
  // raised is the one about llm_override.
  ToolClass<PyToolOutput> cls(m, "ToolOutput", kToolOutputDoc);
  // The override is checked before `data` is looked at.
  cls.init<bridge::Later<&R::data>{}, &R::llm_override>(nb::arg("data").none(),
                                                        nb::arg("llm_override").none() = nb::none());
  cls.field<&R::data>("data", "The structured payload visible to callers.")
      .field<&R::llm_override>("llm_override", "The optional LLM-visible override payload.")
      .repr([](const R& r) {
        // The text is fixed and shows only whether an override is set; neither data nor the
        // override is rendered, however large they are.
        return r.llm_override ? "ToolOutput(data=..., llm_override=...)" : "ToolOutput(data=...)";
      });
}

// LlmPayload is a variant: a factory picks the alternative, kind names it, and the other getters
// test for the alternative they need and give None when it is a different one. The tag "parts" can
// be reported by kind but has no factory here, and for such a payload text_value, value and
// provider are all None.
void register_llm_payload(nb::module_& m) {
  using P = llm::LlmPayload;
  ToolClass<PyLlmPayload> cls(m, "LlmPayload", kLlmPayloadDoc);
  // The factories are static and return the wrapper by value, so each call yields a new Python
  // object. Argument conversion happens inside the call, which means a value that cannot be
  // converted raises here and not later when the payload is used.
  cls.def_static(
         "text", [](nb::handle text) { return PyLlmPayload{P::text(arg_str(text, "text"))}; }, nb::arg("text").none(),
         nb::sig("def text(text)"), "Create a plain-text payload.")
      .def_static(
          "json", [](nb::handle value) { return PyLlmPayload{P::json(convert::py_to_boxed_json_with_refs(value))}; },
          nb::arg("value").none(), nb::sig("def json(value)"),
          "Create a structured-JSON payload from any JSON-serializable Python value.")
      .def_static(
          "provider_raw",
          [](nb::handle provider, nb::handle value) {
            llm::ProviderId id = provider_arg(provider);  // an unknown provider fails before `value` is converted
            return PyLlmPayload{P::provider_raw(id, convert::py_to_boxed_json_with_refs(value))};
          },
          nb::kw_only(), nb::arg("provider").none(), nb::arg("value").none(),
          nb::sig("def provider_raw(*, provider, value)"),
          "Create a provider-specific payload.\n\n"
          "``provider`` is one of: openai, openai_compat, azure, anthropic, gemini, responses, fal.");
  // Code that reads a payload should branch on kind first: a None from value may mean the wrong
  // alternative, but it may also be a JSON null that was stored on purpose.
  cls.getter(
         "kind", [](const P& p) { return std::string(p.tag()); },
         "Variant tag: one of ``\"text\"``, ``\"json\"``, ``\"parts\"``, ``\"provider_raw\"``.")
      .getter(
          "text_value",
          [](const P& p) -> nb::object {
            // get_if gives a null pointer for any other alternative. The text is wrapped in
            // nb::object so that both arms of the conditional have one type.
            const auto* text = p.get_if<P::Text>();
            return text ? nb::object(bridge::py_str(text->text)) : nb::none();
          },
          "The text of a ``text`` payload; ``None`` otherwise.")
      .getter(
          "value",
          [](const P& p) -> nb::object {
            // Two alternatives carry a structured value, and at most one of these tests can
            // succeed. For provider_raw(provider="openai", value={"a": 1}) the first test fails,
            // the second returns the dict, and text_value is None.
            if (const auto* json = p.get_if<P::Json>()) return bridge::to_py(json->value);
            if (const auto* raw = p.get_if<P::ProviderRaw>()) return bridge::to_py(raw->value);
            return nb::none();
          },
          "The structured value of ``json`` and ``provider_raw`` payloads; ``None`` otherwise.")
      .getter(
          "provider",
          [](const P& p) -> nb::object {
            // Only provider_raw names a provider; a json payload gives None here even though it
            // has a value.
            const auto* raw = p.get_if<P::ProviderRaw>();
            if (!raw) return nb::none();
            return bridge::py_str(llm::provider_id_name(raw->provider));
          },
          "The provider's wire name of a ``provider_raw`` payload; ``None`` otherwise.")
      .repr([](const llm::LlmPayload& payload) { return payload.debug_text(); });
}

}  // namespace

// The dict is passed by value, but nb::dict is a counted reference, so the caller's own dict is
// changed and an existing "tool_calls" entry is replaced. The list is filled completely before it
// is stored: if an append raises, the dict is still as it was.
void insert_tool_calls_py(nb::dict dict, const std::vector<llm::ToolCall>& calls) {
  // Tool calls always write (they hold no path), so the Result cannot fail here.
  nb::list list;
  for (const auto& call : calls) list.append(convert::record_to_py(call).value());
  dict["tool_calls"] = list;
}

// Has to run before any of these records is handed to Python, because nanobind can only convert an
// instance whose class has been registered.
void register_tools(nb::module_& m) {
  register_tool_definition(m);
  register_tool_call(m);
  register_tool_output(m);
  register_llm_payload(m);
}

}  // namespace travik::python::types
