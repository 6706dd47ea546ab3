// CompletionOptions and the request builder. Nothing is range-checked: the docstrings' ranges are advice.
#include "python/providers/completion_options.h"

#include <nanobind/stl/string.h>

#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/types/response_format_arg.h"

#include <nlohmann/json.hpp>

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

const char* const kCompletionOptionsDoc =
    "CompletionOptions(temperature=None, max_tokens=None, top_p=None, model=None, tools=None, "
    "response_format=None)\n--\n\n"
    "Options for a chat completion request.";

// The ToolDef class, looked up on the module when options meet a tool (it may be defined by a later family).
nb::object tool_def_class() {
  nb::object module = nb::module_::import_("travik");
  if (!nb::hasattr(module, "ToolDef")) return nb::object();
  return module.attr("ToolDef");
}

std::optional<float> opt_float(nb::handle value, const char* name) {
  std::optional<double> wide = bridge::arg_opt_f64(value, name);
  if (!wide) return std::nullopt;
  return static_cast<float>(*wide);
}

std::optional<std::vector<nb::object>> tools_arg(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  std::vector<nb::object> items = bridge::arg_sequence_items(value, name);
  nb::object tool_def = items.empty() ? nb::object() : tool_def_class();
  for (const nb::object& item : items) {
    if (!tool_def.is_valid() || !PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject*>(tool_def.ptr()))) {
      bridge::raise_not_instance(item, "ToolDef", name);
    }
  }
  return items;
}

nb::object opt_float_to_py(std::optional<float> value) {
  return value ? nb::object(nb::float_(static_cast<double>(*value))) : nb::none();
}

PyCompletionOptions& self_options(nb::handle self) { return bridge::self_instance<PyCompletionOptions>(self); }

template <class Read, class Write>
void def_field(nb::class_<PyCompletionOptions>& cls, const char* name, const char* doc, Read read, Write write) {
  nb::object fget = nb::cpp_function([read](nb::handle self) -> nb::object { return read(self_options(self)); },
                                     nb::arg("self").none());
  nb::object fset = nb::cpp_function([write](nb::handle self, nb::handle value) { write(self_options(self), value); },
                                     nb::arg("self").none(), nb::arg("value").none());
  static nb::handle property_type = nb::handle(reinterpret_cast<PyObject*>(&PyProperty_Type));
  cls.attr(name) = property_type(fget, fset, nb::none(), doc);
}

}  // namespace

const PyCompletionOptions* completion_options_arg(nb::handle value, const char* name) {
  if (value.is_none()) return nullptr;
  return &bridge::arg_instance<PyCompletionOptions>(value, name);
}

llm::CompletionRequest build_request(std::vector<llm::ChatMessage> messages, const PyCompletionOptions* options) {
  llm::CompletionRequest request = llm::CompletionRequest::of(std::move(messages));
  if (options == nullptr) return request;
  request.temperature = options->temperature;
  request.max_tokens = options->max_tokens;
  request.top_p = options->top_p;
  request.model = options->model;
  if (options->tools) {
    for (const nb::object& tool : *options->tools) {
      llm::ToolDefinition definition;
      definition.name = nb::cast<std::string>(tool.attr("name"));
      definition.description = nb::cast<std::string>(tool.attr("description"));
      definition.parameters = convert::py_to_boxed_json_with_refs(tool.attr("parameters"));
      request.tools.push_back(std::move(definition));
    }
  }
  if (options->response_format.is_valid() && !options->response_format.is_none()) {
    BoxedJson format = types::response_format_arg(options->response_format);
    if (!format.is_null()) request.response_format = std::move(format);
  }
  return request;
}

nb::object options_from_request(const llm::CompletionRequest& request) {
  if (!request.temperature && !request.max_tokens && !request.top_p && !request.model && request.tools.empty() &&
      !request.response_format) {
    return nb::none();
  }
  PyCompletionOptions options;
  options.temperature = request.temperature;
  options.max_tokens = request.max_tokens;
  options.top_p = request.top_p;
  options.model = request.model;
  if (!request.tools.empty()) {
    nb::object tool_def = tool_def_class();
    if (!tool_def.is_valid()) {
      PyErr_SetString(PyExc_RuntimeError, "ToolDef is not available in this build");
      throw nb::python_error();
    }
    std::vector<nb::object> tools;
    for (const llm::ToolDefinition& definition : request.tools) {
      tools.push_back(tool_def(nb::arg("name") = definition.name, nb::arg("description") = definition.description,
                               nb::arg("parameters") = convert::json_to_py_with_refs(definition.parameters.get()),
                               nb::arg("handler") = nb::none()));
    }
    options.tools = std::move(tools);
  }
  if (request.response_format) options.response_format = convert::json_to_py_with_refs(request.response_format->get());
  return nb::cast(std::move(options));
}

void register_completion_options(nb::module_& m) {
  nb::class_<PyCompletionOptions> cls(m, "CompletionOptions", nb::is_final(), kCompletionOptionsDoc);
  cls.def(
      "__init__",
      [](PyCompletionOptions* self, nb::handle temperature, nb::handle max_tokens, nb::handle top_p, nb::handle model,
         nb::handle tools, nb::handle response_format) {
        PyCompletionOptions options;
        options.temperature = opt_float(temperature, "temperature");
        options.max_tokens = bridge::arg_opt_u32(max_tokens, "max_tokens");
        options.top_p = opt_float(top_p, "top_p");
        options.model = bridge::arg_opt_str(model, "model");
        options.tools = tools_arg(tools, "tools");
        if (!response_format.is_none()) options.response_format = nb::borrow(response_format);
        new (self) PyCompletionOptions(std::move(options));
      },
      nb::arg("temperature").none() = nb::none(), nb::arg("max_tokens").none() = nb::none(),
      nb::arg("top_p").none() = nb::none(), nb::arg("model").none() = nb::none(), nb::arg("tools").none() = nb::none(),
      nb::arg("response_format").none() = nb::none());
  def_field(
      cls, "temperature", "Sampling temperature (0.0-2.0).",
      [](const PyCompletionOptions& o) { return opt_float_to_py(o.temperature); },
      [](PyCompletionOptions& o, nb::handle v) { o.temperature = opt_float(v, "temperature"); });
  def_field(
      cls, "max_tokens", "Maximum tokens to generate.",
      [](const PyCompletionOptions& o) -> nb::object {
        return o.max_tokens ? nb::object(nb::int_(*o.max_tokens)) : nb::none();
      },
      [](PyCompletionOptions& o, nb::handle v) { o.max_tokens = bridge::arg_opt_u32(v, "max_tokens"); });
  def_field(
      cls, "top_p", "Nucleus sampling parameter (0.0-1.0).",
      [](const PyCompletionOptions& o) { return opt_float_to_py(o.top_p); },
      [](PyCompletionOptions& o, nb::handle v) { o.top_p = opt_float(v, "top_p"); });
  def_field(
      cls, "model", "Model override for this request.",
      [](const PyCompletionOptions& o) -> nb::object {
        return o.model ? nb::object(nb::str(o.model->data(), o.model->size())) : nb::none();
      },
      [](PyCompletionOptions& o, nb::handle v) { o.model = bridge::arg_opt_str(v, "model"); });
  def_field(
      cls, "tools", "Tool definitions for function calling.",
      [](const PyCompletionOptions& o) -> nb::object {
        if (!o.tools) return nb::none();
        nb::list list;
        for (const nb::object& tool : *o.tools) list.append(tool);
        return list;
      },
      [](PyCompletionOptions& o, nb::handle v) { o.tools = tools_arg(v, "tools"); });
  def_field(
      cls, "response_format", "JSON schema dict for structured output.",
      [](const PyCompletionOptions& o) -> nb::object {
        return o.response_format.is_valid() ? o.response_format : nb::none();
      },
      [](PyCompletionOptions& o, nb::handle v) { o.response_format = v.is_none() ? nb::object() : nb::borrow(v); });
  bridge::finish_class(cls);
}

}  // namespace travik::python::providers
