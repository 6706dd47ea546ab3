// Python class CompletionRequest: the typed form of a whole provider-agnostic request, for code that builds,
// inspects or hands off a request explicitly; and the dict form Python-hosted providers receive.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/convert/json_value.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/families.h"
#include "python/types/completion_types.h"
#include "python/types/message_types.h"

namespace nb = nanobind;

namespace travik::python::types {

using bridge::py_optional_str;

namespace {

const char* const kCompletionRequestDoc =
    "CompletionRequest(*, messages, tools=None, temperature=None, max_tokens=None, top_p=None, "
    "response_format=None, model=None, modalities=None)\n--\n\n"
    "A provider-agnostic chat-completion request.\n\n"
    "Most code paths build the request inline inside ``CompletionModel.complete(messages, options)``. This\n"
    "class is the typed alternative for callers that want to inspect, serialize, or hand off the full\n"
    "request body explicitly:\n\n"
    "    request = CompletionRequest(\n"
    "        messages=[ChatMessage.user(\"Hello\")],\n"
    "        temperature=0.0,\n"
    "        max_tokens=100,\n"
    "    )";

const llm::CompletionRequest& request_of(nb::handle self) {
  return bridge::self_instance<PyCompletionRequest>(self, "CompletionRequest").record;
}

// A Python float narrowed to the request's 32-bit field (0.1 is kept as the nearest 32-bit value).
std::optional<float> arg_opt_f32(nb::handle value, const char* name) {
  auto wide = bridge::arg_opt_f64(value, name);
  if (!wide) return std::nullopt;
  return static_cast<float>(*wide);
}

nb::object optional_f32(const std::optional<float>& value) {
  return value ? nb::object(nb::float_(static_cast<double>(*value))) : nb::none();
}

nb::list text_list(const std::vector<std::string>& texts) {
  nb::list out;
  for (const std::string& text : texts) out.append(nb::str(text.data(), text.size()));
  return out;
}

}  // namespace

void register_completion_request(nb::module_& m) {
  nb::class_<PyCompletionRequest> cls(m, "CompletionRequest", nb::is_final(), kCompletionRequestDoc);
  cls.def(
         "__init__",
         [](PyCompletionRequest* self, nb::handle messages, nb::handle tools, nb::handle temperature,
            nb::handle max_tokens, nb::handle top_p, nb::handle response_format, nb::handle model,
            nb::handle modalities) {
           llm::CompletionRequest request;
           request.messages = messages_from_py(messages, "messages");
           if (!tools.is_none()) {
             for (const PyToolDefinition* tool :
                  bridge::arg_instance_list<PyToolDefinition>(tools, "tools", "ToolDefinition")) {
               request.tools.push_back(tool->record);
             }
           }
           request.temperature = arg_opt_f32(temperature, "temperature");
           request.max_tokens = bridge::arg_opt_u32(max_tokens, "max_tokens");
           request.top_p = arg_opt_f32(top_p, "top_p");
           request.model = bridge::arg_opt_str(model, "model");
           if (!modalities.is_none()) request.modalities = bridge::arg_str_list(modalities, "modalities");
           // Stored as given, not checked against the ResponseFormat shapes; its exception passes unchanged.
           if (!response_format.is_none()) request.response_format = convert::py_to_boxed_json(response_format);
           new (self) PyCompletionRequest{std::move(request)};
         },
         nb::kw_only(), nb::arg("messages").none(), nb::arg("tools").none() = nb::none(),
         nb::arg("temperature").none() = nb::none(), nb::arg("max_tokens").none() = nb::none(),
         nb::arg("top_p").none() = nb::none(), nb::arg("response_format").none() = nb::none(),
         nb::arg("model").none() = nb::none(), nb::arg("modalities").none() = nb::none());
  bridge::def_getter(cls, 
          "messages", [](nb::handle self) { return messages_to_py(request_of(self).messages); },
          "The conversation messages.");
  bridge::def_getter(cls, 
          "tools", [](nb::handle self) { return tool_definitions_to_py(request_of(self).tools); },
          "Tool definitions available to the model.");
  bridge::def_getter(cls, 
          "temperature", [](nb::handle self) { return optional_f32(request_of(self).temperature); },
          "Sampling temperature, if set.");
  bridge::def_getter(cls, 
          "max_tokens",
          [](nb::handle self) {
            const auto& max_tokens = request_of(self).max_tokens;
            return max_tokens ? nb::object(nb::int_(*max_tokens)) : nb::none();
          },
          "Maximum output tokens, if set.");
  bridge::def_getter(cls, 
          "top_p", [](nb::handle self) { return optional_f32(request_of(self).top_p); },
          "Nucleus sampling parameter, if set.");
  bridge::def_getter(cls, 
          "model", [](nb::handle self) { return py_optional_str(request_of(self).model); },
          "Model override for this request, if set.");
  bridge::def_getter(cls, 
          "modalities",
          [](nb::handle self) {
            const auto& modalities = request_of(self).modalities;
            return modalities ? nb::object(text_list(*modalities)) : nb::none();
          },
          "Output modalities (for example [\"text\"] or [\"image\", \"text\"]), if set.");
  bridge::def_getter(cls, 
          "response_format",
          [](nb::handle self) {
            const auto& format = request_of(self).response_format;
            return format ? convert::json_to_py(format->get()) : nb::none();
          },
          "JSON schema / response-format hint, returned as a Python dict.");
  cls.def("__repr__", [](nb::handle self) {
        const auto& r = request_of(self);
        return fmt::format(
            "CompletionRequest(messages={}, tools={}, temperature={}, max_tokens={})", r.messages.size(), r.tools.size(),
            debug_optional(r.temperature, [](float t) { return debug_float_text(t); }),
            debug_optional(r.max_tokens, [](std::uint32_t n) { return std::to_string(n); }));
      });
  bridge::finish_class(cls);
}

}  // namespace travik::python::types
