// CompletionOptions and the request builder. Nothing is range-checked: the docstrings' ranges are advice.
#include "python/bridge/errors.h"
#include "python/providers/completion_options.h"

#include <nanobind/stl/string.h>

#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/gc_slots.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/types/response_format_arg.h"

#include <nlohmann/json.hpp>

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

// Holds the per-call options as Python attributes and translates them to and from native requests.
// The tool and response_format objects are stored as given and converted only when build_request
// runs, so a change made inside them after they were set still counts for the next call.
// options_from_request goes the other way and rebuilds Python options from a native request.
// Because the options own Python references, the class also takes part in cycle collection.
const char* const kCompletionOptionsDoc =
    "CompletionOptions(temperature=None, max_tokens=None, top_p=None, model=None, tools=None, "
    "response_format=None)\n--\n\n"
    "Options for a chat completion request.";

// The ToolDef class, looked up on the module when options meet a tool (it may be defined by a later family).
nb::object tool_def_class() {
  nb::object module = nb::module_::import_("travik");
  // A missing class gives a null object and not an exception, so callers must test is_valid()
  // before using the result.
  if (!nb::hasattr(module, "ToolDef")) return nb::object();
  return module.attr("ToolDef");
}

std::optional<std::vector<nb::object>> tools_arg(nb::handle value, const char* name) {
  // None clears the field, while an empty list is kept as an empty list. build_request adds no
  // tools for either.
  if (value.is_none()) return std::nullopt;
  std::vector<nb::object> items = bridge::arg_sequence_items(value, name);
  // An empty list needs no class to check against, so it passes even where ToolDef is not defined.
  // A non-empty list then fails at its first item.
  nb::object tool_def = items.empty() ? nb::object() : tool_def_class();
  for (const nb::object& item : items) {
    // The validity test comes first because the type check would dereference a null class.
    // Instances of ToolDef subclasses pass.
    if (!tool_def.is_valid() || !PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject*>(tool_def.ptr()))) {
      bridge::raise_not_instance(item, "ToolDef", name);
    }
  }
  return items;
}

}  // namespace

const PyCompletionOptions* completion_options_arg(nb::handle value, const char* name) {
  if (value.is_none()) return nullptr;
  // Points into the Python object's own state, so it may be used only while that object is alive.
  return &bridge::arg_instance<PyCompletionOptions>(value, name);
}

llm::CompletionRequest build_request(std::vector<llm::ChatMessage> messages, const PyCompletionOptions* options) {
  llm::CompletionRequest request = llm::CompletionRequest::of(std::move(messages));
  if (options == nullptr) return request;
  const CompletionOptionsRecord& record = options->record;
  request.temperature = record.temperature;
  request.max_tokens = record.max_tokens;
  request.top_p = record.top_p;
  request.model = record.model;
  if (record.tools) {
    // Each tool's attributes are read anew for each request. Its `handler` is not read, and a name
    // or description that is not a string makes the cast throw.
    for (const nb::object& tool : *record.tools) {
      llm::ToolDefinition definition;
      definition.name = nb::cast<std::string>(tool.attr("name"));
      definition.description = nb::cast<std::string>(tool.attr("description"));
      definition.parameters = convert::py_to_boxed_json_with_refs(tool.attr("parameters"));
      request.tools.push_back(std::move(definition));
    }
  }
  // The member can be a null object, as options_from_request leaves it when the request has no
  // format, or Python's None. Both mean that no format was asked for.
  if (record.response_format.is_valid() && !record.response_format.is_none()) {
    BoxedJson format = types::response_format_arg(record.response_format);
    // A format that converts to JSON null leaves the request's field unset.
    if (!format.is_null()) request.response_format = std::move(format);
  }
  return request;
}

nb::object options_from_request(const llm::CompletionRequest& request) {
  // Only option fields count here, not the messages. A request with just max_tokens = 256 gives an
  // object whose other options are unset, while one with no option at all gives None.
  if (!request.temperature && !request.max_tokens && !request.top_p && !request.model && request.tools.empty() &&
      !request.response_format) {
    return nb::none();
  }
  CompletionOptionsRecord options;
  options.temperature = request.temperature;
  options.max_tokens = request.max_tokens;
  options.top_p = request.top_p;
  options.model = request.model;
  if (!request.tools.empty()) {
    nb::object tool_def = tool_def_class();
    if (!tool_def.is_valid()) {
      bridge::raise_runtime_error("ToolDef is not available in this build");
    }
    std::vector<nb::object> tools;
    for (const llm::ToolDefinition& definition : request.tools) {
      // The native definition carries no handler, so a tool that went through build_request comes
      // back as a new ToolDef with handler None.
      tools.push_back(tool_def(nb::arg("name") = definition.name, nb::arg("description") = definition.description,
                               nb::arg("parameters") = convert::json_to_py_with_refs(definition.parameters.get()),
                               nb::arg("handler") = nb::none()));
    }
    options.tools = std::move(tools);
  }
  if (request.response_format) options.response_format = convert::json_to_py_with_refs(request.response_format->get());
  return nb::cast(PyCompletionOptions{std::move(options)});
}

// Must name each member that holds Python references, as must gc_clear. One left out would hide
// its reference from the collector, and a cycle through it could not be freed.
int gc_visit(const CompletionOptionsRecord& record, visitproc visit, void* arg) {
  return bridge::gc_visit_members(visit, arg, record.tools, record.response_format);
}

void gc_clear(CompletionOptionsRecord& record) { bridge::gc_clear_members(record.tools, record.response_format); }

// The setters' errors name the attribute ("argument 'top_p': ..."); nothing is range-checked.
void register_completion_options(nb::module_& m) {
  using R = CompletionOptionsRecord;
  bridge::RecordClass<PyCompletionOptions> cls(m, "CompletionOptions", kCompletionOptionsDoc,
                                               nb::type_slots(bridge::gc_slots<&PyCompletionOptions::record>()));
  // Members and arguments are paired by position, so both lists must keep the same order. `tools`
  // goes through tools_arg, which gives the constructor the same check as the setter.
  cls.init<&R::temperature, &R::max_tokens, &R::top_p, &R::model, bridge::Converted<&R::tools, &tools_arg>{},
           &R::response_format>(nb::arg("temperature").none() = nb::none(), nb::arg("max_tokens").none() = nb::none(),
                                nb::arg("top_p").none() = nb::none(), nb::arg("model").none() = nb::none(),
                                nb::arg("tools").none() = nb::none(), nb::arg("response_format").none() = nb::none());
  // `tools` is a written-out property so that assignment runs tools_arg. A rejected list throws
  // before the assignment, and the previous tools stay in place.
  cls.setter_value("value", bridge::kAttributeName)
      .field_rw<&R::temperature>("temperature", "Sampling temperature (0.0-2.0).")
      .field_rw<&R::max_tokens>("max_tokens", "Maximum tokens to generate.")
      .field_rw<&R::top_p>("top_p", "Nucleus sampling parameter (0.0-1.0).")
      .field_rw<&R::model>("model", "Model override for this request.")
      .property(
          "tools", [](const R& o) -> nb::object { return bridge::to_py(o.tools); },
          [](R& o, nb::handle value, const char* name) { o.tools = tools_arg(value, name); },
          "Tool definitions for function calling.")
      .field_rw<&R::response_format>("response_format", "JSON schema dict for structured output.");
}

}  // namespace travik::python::providers
