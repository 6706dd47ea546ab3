// Python class CompletionRequest: the typed form of a whole provider-agnostic request, for code that builds,
// inspects or hands off a request explicitly; and the dict form Python-hosted providers receive.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/types/messages.h"
#include "python/types/response_format_arg.h"
#include "python/types/tools.h"
#include "python/types/completion_request.h"

namespace nb = nanobind;

namespace travik::python::types {

namespace {

// The signature is plain text that nothing compares with the nb::arg list in
// register_completion_request, so a new or renamed argument has to be changed in both. Its leading
// "*" mirrors nb::kw_only().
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

// Stored as given, not checked against the ResponseFormat shapes; the converter's exception passes unchanged.
std::optional<BoxedJson> opt_response_format(nb::handle value, const char*) {
  // Both an omitted argument and an explicit None end here, because None is also the default; the
  // field then stays unset. The unnamed second parameter is not used.
  if (value.is_none()) return std::nullopt;
  return response_format_arg(value);
}

}  // namespace

void register_completion_request(nb::module_& m) {
  using R = llm::CompletionRequest;
  using bridge::arg_opt_record_list, bridge::Converted, bridge::Later;
  bridge::RecordClass<PyCompletionRequest> cls(m, "CompletionRequest", kCompletionRequestDoc);
  // The template list and the nb::arg list are matched by position: messages, tools, temperature,
  // max_tokens, top_p, response_format, model, modalities. Reordering only one of them could put a
  // value in another field of the same type without a compile error. Only messages has no default,
  // so it must be given. Each argument carries none(), so that None reaches the conversion instead
  // of being refused by nanobind beforehand.
  cls.init<Converted<&R::messages, &messages_from_py>{}, Converted<&R::tools, &arg_opt_record_list<PyToolDefinition>>{},
           &R::temperature, &R::max_tokens, &R::top_p, Later<Converted<&R::response_format, &opt_response_format>{}>{},
           &R::model, &R::modalities>(nb::kw_only(), nb::arg("messages").none(), nb::arg("tools").none() = nb::none(),
                                      nb::arg("temperature").none() = nb::none(),
                                      nb::arg("max_tokens").none() = nb::none(), nb::arg("top_p").none() = nb::none(),
                                      nb::arg("response_format").none() = nb::none(),
                                      nb::arg("model").none() = nb::none(), nb::arg("modalities").none() = nb::none());
  // Attributes are bound by name, so their order need not follow the constructor's, and
  // response_format can stand last. No mutator is registered and PyCompletionRequest has no borrow
  // flag, unlike ChatWindow; a method that changes the record would need both considered.
  cls.field<&R::messages>("messages", "The conversation messages.")
      .field<&R::tools>("tools", "Tool definitions available to the model.")
      .field<&R::temperature>("temperature", "Sampling temperature, if set.")
      .field<&R::max_tokens>("max_tokens", "Maximum output tokens, if set.")
      .field<&R::top_p>("top_p", "Nucleus sampling parameter, if set.")
      .field<&R::model>("model", "Model override for this request, if set.")
      .field<&R::modalities>("modalities",
                             "Output modalities (for example [\"text\"] or [\"image\", \"text\"]), if set.")
      .field<&R::response_format>("response_format", "JSON schema / response-format hint, returned as a Python dict.")
      .repr([](const R& r) {
        // Messages and tools appear as counts, so no conversation text is printed. The model,
        // top_p, response_format and modalities are left out: two requests that differ only in
        // those print alike. The lambdas format the value of an option that is set; debug_optional
        // deals with the absent case.
        return fmt::format("CompletionRequest(messages={}, tools={}, temperature={}, max_tokens={})", r.messages.size(),
                           r.tools.size(), debug_optional(r.temperature, [](float t) { return debug_float_text(t); }),
                           debug_optional(r.max_tokens, [](std::uint32_t n) { return std::to_string(n); }));
      });
}

}  // namespace travik::python::types
