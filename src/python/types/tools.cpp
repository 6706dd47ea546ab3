// Python classes of tool use: ToolDefinition, ToolCall, ToolOutput and LlmPayload.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/binding_error.h"
#include "python/bridge/classes.h"
#include "python/convert/json_value.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/convert/py_encoder.h"
#include "python/bridge/py_text.h"
#include "python/families.h"
#include "python/types/message_types.h"

namespace nb = nanobind;

namespace travik::python::types {

using bridge::arg_str;
using bridge::py_str;
using bridge::self_instance;

namespace {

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

const char* const kLlmPayloadDoc =
    "Provider-aware override for what the LLM sees as a tool result.\n\n"
    "Construct via the factories. ``text`` works on every provider. ``json`` is consumed natively by\n"
    "Anthropic and Gemini and stringified on the wire by OpenAI and Responses. With ``provider_raw`` the\n"
    "named provider receives ``value`` verbatim, while every other provider falls back to its default\n"
    "conversion of ``ToolOutput.data``.";

std::string payload_repr(const llm::LlmPayload& payload) {
  using P = llm::LlmPayload;
  switch (payload.kind()) {
    case P::Kind::Text: return "LlmPayload.text(" + debug_quoted(payload.get_if<P::Text>()->text) + ")";
    case P::Kind::Json: return "LlmPayload.json(...)";
    case P::Kind::Parts: return fmt::format("LlmPayload.parts(<{} parts>)", payload.get_if<P::Parts>()->parts.size());
    case P::Kind::ProviderRaw:
      return fmt::format("LlmPayload.provider_raw(provider='{}', ...)",
                         llm::provider_id_name(payload.get_if<P::ProviderRaw>()->provider));
  }
  return {};
}

llm::ProviderId provider_arg(nb::handle provider) {
  std::string name = arg_str(provider, "provider");
  auto id = llm::provider_id_from_name(name);
  if (!id) {
    bridge::raise_binding_error(bridge::BindingError::invalid_argument(fmt::format(
        "unknown provider: '{}' (expected one of: openai, openai_compat, azure, anthropic, gemini, responses, fal)",
        name)));
  }
  return *id;
}

void register_tool_definition(nb::module_& m) {
  nb::class_<PyToolDefinition> cls(m, "ToolDefinition", nb::is_final(), kToolDefinitionDoc);
  cls.def(
         "__init__",
         [](PyToolDefinition* self, nb::handle name, nb::handle description, nb::handle parameters) {
           auto n = arg_str(name, "name");
           auto d = arg_str(description, "description");
           BoxedJson p = convert::py_to_boxed_json(parameters);
           new (self) PyToolDefinition{{std::move(n), std::move(d), std::move(p)}};
         },
         nb::kw_only(), nb::arg("name").none(), nb::arg("description").none(), nb::arg("parameters").none())
      .def_prop_ro(
          "name", [](nb::handle self) { return py_str(self_instance<PyToolDefinition>(self, "ToolDefinition").record.name); },
          "The unique name of the tool.")
      .def_prop_ro(
          "description",
          [](nb::handle self) {
            return py_str(self_instance<PyToolDefinition>(self, "ToolDefinition").record.description);
          },
          "A human-readable description of what the tool does.")
      .def_prop_ro(
          "parameters",
          [](nb::handle self) {
            return convert::json_to_py(self_instance<PyToolDefinition>(self, "ToolDefinition").record.parameters.get());
          },
          "JSON-schema describing the tool's input parameters, as a Python dict.")
      .def("__repr__", [](nb::handle self) {
        const auto& r = self_instance<PyToolDefinition>(self, "ToolDefinition").record;
        return fmt::format("ToolDefinition(name={}, description={})", debug_quoted(r.name), debug_quoted(r.description));
      });
  bridge::finish_class(cls);
}

void register_tool_call(nb::module_& m) {
  nb::class_<PyToolCall> cls(m, "ToolCall", nb::is_final(),
                             "ToolCall(*, id, name, arguments)\n--\n\n"
                             "A tool invocation requested by the model.\n\n"
                             "Returned in ``CompletionResponse.tool_calls`` and ``StreamChunk.tool_calls``.");
  cls.def(
         "__init__",
         [](PyToolCall* self, nb::handle id, nb::handle name, nb::handle arguments) {
           auto i = arg_str(id, "id");
           auto n = arg_str(name, "name");
           BoxedJson a = convert::py_to_boxed_json(arguments);
           new (self) PyToolCall{{std::move(i), std::move(n), std::move(a)}};
         },
         nb::kw_only(), nb::arg("id").none(), nb::arg("name").none(), nb::arg("arguments").none())
      .def_prop_ro(
          "id", [](nb::handle self) { return py_str(self_instance<PyToolCall>(self, "ToolCall").record.id); },
          "Provider-assigned identifier for this specific invocation.")
      .def_prop_ro(
          "name", [](nb::handle self) { return py_str(self_instance<PyToolCall>(self, "ToolCall").record.name); },
          "The name of the tool to invoke.")
      .def_prop_ro(
          "arguments",
          // Provider data: the conversion never decodes a pickle marker (it stays a one-key dict).
          [](nb::handle self) {
            return convert::json_to_py(self_instance<PyToolCall>(self, "ToolCall").record.arguments.get());
          },
          "The arguments to pass to the tool, as a parsed Python value.")
      .def("__repr__", [](nb::handle self) {
        const auto& r = self_instance<PyToolCall>(self, "ToolCall").record;
        return fmt::format("ToolCall(id={}, name={})", debug_quoted(r.id), debug_quoted(r.name));
      });
  bridge::finish_class(cls);
}

void register_tool_output(nb::module_& m) {
  nb::class_<PyToolOutput> cls(m, "ToolOutput", nb::is_final(), kToolOutputDoc);
  cls.def(
         "__init__",
         [](PyToolOutput* self, nb::handle data, nb::handle llm_override) {
           // The override is checked before `data` is looked at.
           std::optional<llm::LlmPayload> payload;
           if (!llm_override.is_none()) {
             payload = bridge::arg_instance<PyLlmPayload>(llm_override, "llm_override", "LlmPayload").record;
           }
           BoxedJson value = convert::py_to_boxed_json(data);
           new (self) PyToolOutput{{std::move(value), std::move(payload)}};
         },
         nb::arg("data").none(), nb::arg("llm_override").none() = nb::none())
      .def_prop_ro(
          "data",
          [](nb::handle self) {
            return convert::json_to_py(self_instance<PyToolOutput>(self, "ToolOutput").record.data.get());
          },
          "The structured payload visible to callers.")
      .def_prop_ro(
          "llm_override",
          [](nb::handle self) -> nb::object {
            const auto& payload = self_instance<PyToolOutput>(self, "ToolOutput").record.llm_override;
            return payload ? nb::cast(PyLlmPayload{*payload}) : nb::none();
          },
          "The optional LLM-visible override payload.")
      .def("__repr__", [](nb::handle self) {
        return self_instance<PyToolOutput>(self, "ToolOutput").record.llm_override
                   ? "ToolOutput(data=..., llm_override=...)"
                   : "ToolOutput(data=...)";
      });
  bridge::finish_class(cls);
}

const llm::LlmPayload& payload_of(nb::handle self) { return self_instance<PyLlmPayload>(self, "LlmPayload").record; }

void register_llm_payload(nb::module_& m) {
  using P = llm::LlmPayload;
  nb::class_<PyLlmPayload> cls(m, "LlmPayload", nb::is_final(), kLlmPayloadDoc);
  cls.def_static(
         "text", [](nb::handle text) { return PyLlmPayload{P::text(arg_str(text, "text"))}; }, nb::arg("text").none(),
         nb::sig("def text(text)"), "Create a plain-text payload.")
      .def_static(
          "json", [](nb::handle value) { return PyLlmPayload{P::json(convert::py_to_boxed_json(value))}; }, nb::arg("value").none(),
          nb::sig("def json(value)"), "Create a structured-JSON payload from any JSON-serializable Python value.")
      .def_static(
          "provider_raw",
          [](nb::handle provider, nb::handle value) {
            llm::ProviderId id = provider_arg(provider);  // an unknown provider fails before `value` is converted
            return PyLlmPayload{P::provider_raw(id, convert::py_to_boxed_json(value))};
          },
          nb::kw_only(), nb::arg("provider").none(), nb::arg("value").none(), nb::sig("def provider_raw(*, provider, value)"),
          "Create a provider-specific payload.\n\n"
          "``provider`` is one of: openai, openai_compat, azure, anthropic, gemini, responses, fal.")
      .def_prop_ro(
          "kind", [](nb::handle self) { return std::string(payload_of(self).tag()); },
          "Variant tag: one of ``\"text\"``, ``\"json\"``, ``\"parts\"``, ``\"provider_raw\"``.")
      .def_prop_ro(
          "text_value",
          [](nb::handle self) -> nb::object {
            const auto* text = payload_of(self).get_if<P::Text>();
            return text ? nb::object(py_str(text->text)) : nb::none();
          },
          "The text of a ``text`` payload; ``None`` otherwise.")
      .def_prop_ro(
          "value",
          [](nb::handle self) -> nb::object {
            const auto& payload = payload_of(self);
            if (const auto* json = payload.get_if<P::Json>()) return convert::json_to_py(json->value.get());
            if (const auto* raw = payload.get_if<P::ProviderRaw>()) return convert::json_to_py(raw->value.get());
            return nb::none();
          },
          "The structured value of ``json`` and ``provider_raw`` payloads; ``None`` otherwise.")
      .def_prop_ro(
          "provider",
          [](nb::handle self) -> nb::object {
            const auto* raw = payload_of(self).get_if<P::ProviderRaw>();
            if (!raw) return nb::none();
            auto name = llm::provider_id_name(raw->provider);
            return nb::str(name.data(), name.size());
          },
          "The provider's wire name of a ``provider_raw`` payload; ``None`` otherwise.")
      .def("__repr__", [](nb::handle self) { return payload_repr(payload_of(self)); });
  bridge::finish_class(cls);
}

}  // namespace


nb::list tool_definitions_to_py(const std::vector<llm::ToolDefinition>& definitions) {
  nb::list out;
  for (const auto& definition : definitions) out.append(nb::cast(PyToolDefinition{definition}));
  return out;
}

nb::list tool_calls_to_py(const std::vector<llm::ToolCall>& calls) {
  nb::list out;
  for (const auto& call : calls) out.append(nb::cast(PyToolCall{call}));
  return out;
}

void insert_tool_calls_py(nb::dict dict, const std::vector<llm::ToolCall>& calls) {
  // Tool calls always write (they hold no path), so the Result cannot fail here.
  nb::list list;
  for (const auto& call : calls) list.append(convert::record_to_py(call).value());
  dict["tool_calls"] = list;
}


void register_tools(nb::module_& m) {
  register_tool_definition(m);
  register_tool_call(m);
  register_tool_output(m);
  register_llm_payload(m);
}

}  // namespace travik::python::types
