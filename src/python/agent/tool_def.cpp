// ToolDef, finish_workflow_tool, and PyToolAdapter: the native Tool over a ToolDef's handler.
//
// A handler declared `async def` (inspect.iscoroutinefunction, decided when the run starts) runs as a
// coroutine on the loop of the caller that started the run. Any other handler is called on a runtime
// worker under the interpreter lock, and its value is used as it is: a coroutine returned by a plain
// function is no tool result (closed unawaited, so it leaves no warning, and refused by the conversion).
#include "python/bridge/gc_slots.h"
#include "python/bridge/errors.h"
#include "python/agent/tool_def.h"

#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "llm/agent/finish_tools.h"
#include "python/families.h"
#include "python/bridge/classes.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/instance.h"
#include "python/bridge/python_method_call.h"
#include "python/bridge/python_source.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/types/tools.h"

namespace nb = nanobind;

namespace travik::python::agent {

namespace {

const char* const kToolDefDoc =
    "ToolDef(*, name, description, parameters, handler, is_exit=False)\n--\n\n"
    "A tool that an agent run offers to the model.\n\n"
    "``parameters`` is the JSON Schema of the arguments; ``handler`` is called with the arguments dict and may\n"
    "be a plain function or an ``async def`` function. Its return value (any JSON value, or a ``ToolOutput``)\n"
    "goes back to the model. A tool with ``is_exit=True`` ends the run when the model calls it.";

// The value a handler gave, as the tool's output.
llm::ToolOutput tool_output_of(nb::handle value) {
  if (nb::isinstance<types::PyToolOutput>(value)) return nb::inst_ptr<types::PyToolOutput>(value)->record;
  if (PyCoro_CheckExact(value.ptr())) {
    nb::object closed = nb::steal(PyObject_CallMethod(value.ptr(), "close", nullptr));
    if (!closed.is_valid()) PyErr_Clear();
  }
  llm::ToolOutput output;
  output.data = convert::py_to_boxed_json_with_refs(value);
  return output;
}

// Calls a plain handler and hands its value back in a 1-tuple, so the bridge never mistakes a returned
// coroutine for one to await.
// Never destroyed: a static object's destructor would drop its reference at exit, after the interpreter is gone.
nb::object plain_call() {
  // Both may be None: a None handler fails as the interpreter's call of it does, and null arguments pass.
  static nb::object* call = new nb::object(nb::cpp_function(
      [](nb::handle handler, nb::handle arguments) {
        nb::object value = nb::steal(PyObject_CallOneArg(handler.ptr(), arguments.ptr()));
        if (!value.is_valid()) throw nb::python_error();
        return nb::make_tuple(value);
      },
      nb::arg("handler").none(), nb::arg("arguments").none()));  // process lifetime
  return *call;
}

class PyToolAdapter final : public llm::agent::Tool {
 public:
  // Lock held.
  PyToolAdapter(const PyToolDef& tool, bridge::CallerLoop caller, bool is_async)
      : definition_{tool.name, tool.description, tool.parameters},
        handler_(tool.handler),
        caller_(std::move(caller)),
        is_async_(is_async),
        is_exit_(tool.is_exit) {}

  llm::ToolDefinition definition() const override { return definition_; }
  bool is_exit() const override { return is_exit_; }

  asio::awaitable<llm::LlmResult<llm::ToolOutput>> execute(BoxedJson arguments) override {
    std::optional<bridge::StartedCall> started;
    {
      nb::gil_scoped_acquire gil;
      try {
        nb::object py_arguments = convert::json_to_py_with_refs(arguments.get());
        started.emplace(caller_, bridge::PyRef(is_async_ ? handler_.get() : plain_call()),
                        bridge::PyRef::steal(is_async_ ? nb::make_tuple(py_arguments)
                                                       : nb::make_tuple(handler_.get(), py_arguments)));
      } catch (nb::python_error& e) {
        co_return std::unexpected(llm::TravikError::tool(bridge::describe_exception(e.value())));
      }
    }
    const bool unwrap = !is_async_;
    auto read = [unwrap](nb::handle value) {
      return tool_output_of(unwrap ? nb::borrow(PyTuple_GET_ITEM(value.ptr(), 0)) : nb::borrow(value));
    };
    auto outcome = co_await bridge::await_call<llm::ToolOutput>(std::move(*started), read, bridge::CallRoute::kCall,
                                                                bridge::RaisedText::kDescribed);
    if (!outcome) co_return std::unexpected(llm::TravikError::tool(std::move(outcome.error().text)));
    co_return std::move(*outcome);
  }

 private:
  llm::ToolDefinition definition_;
  bridge::PyRef handler_;
  bridge::CallerLoop caller_;
  bool is_async_;
  bool is_exit_;
};

// inspect.iscoroutinefunction(handler) when it answers with a bool; false otherwise.
bool is_coroutine_function(nb::handle iscoroutinefunction, nb::handle handler) {
  nb::object answer = nb::steal(PyObject_CallOneArg(iscoroutinefunction.ptr(), handler.ptr()));
  if (!answer.is_valid()) {
    PyErr_Clear();
    return false;
  }
  return answer.ptr() == Py_True;
}

nb::object finish_handler() { return bridge::run_python_source("def _finish(args): return args")["_finish"]; }

PyToolDef finish_workflow_def() {
  llm::ToolDefinition definition = llm::agent::finish_workflow_answer_definition();
  return PyToolDef{std::move(definition.name), std::move(definition.description), std::move(definition.parameters),
                   finish_handler(), true};
}

}  // namespace

std::vector<PyToolDef> tool_defs_arg(nb::handle tools, const char* argument) {
  bridge::require_sequence(tools, argument);
  bridge::SequenceItems items(tools, argument);
  std::vector<PyToolDef> defs;
  defs.reserve(items.size());
  for (PyObject* item : items) defs.push_back(bridge::arg_instance<PyToolDef>(item, argument));
  return defs;
}

std::vector<std::shared_ptr<llm::agent::Tool>> tool_adapters(const std::vector<PyToolDef>& defs,
                                                             const bridge::CallerLoop& caller) {
  nb::object iscoroutinefunction = nb::module_::import_("inspect").attr("iscoroutinefunction");
  std::vector<std::shared_ptr<llm::agent::Tool>> adapters;
  adapters.reserve(defs.size());
  for (const PyToolDef& tool : defs) {
    adapters.push_back(
        std::make_shared<PyToolAdapter>(tool, caller, is_coroutine_function(iscoroutinefunction, tool.handler)));
  }
  return adapters;
}

nb::object tool_def_from_definition(const llm::ToolDefinition& definition) {
  return nb::cast(PyToolDef{definition.name, definition.description, definition.parameters, nb::none(), false});
}

void register_tool_def(nb::module_& m) {
  // The handler may reach back to the objects that hold this tool, so the class takes part in cycle collection.
  bridge::RecordClass<PyToolDef> cls(m, "ToolDef", kToolDefDoc,
                                     nb::type_slots(bridge::gc_slots<&PyToolDef::handler>()));
  cls.init<&PyToolDef::name, &PyToolDef::description, bridge::Later<&PyToolDef::parameters>{},
           bridge::Converted<&PyToolDef::handler, &bridge::arg_any>{}, &PyToolDef::is_exit>(
      nb::kw_only(), nb::arg("name").none(), nb::arg("description").none(), nb::arg("parameters").none(),
      nb::arg("handler").none(), nb::arg("is_exit").none() = false);
  cls.field<&PyToolDef::name>("name", "The tool's name.")
      .field<&PyToolDef::description>("description", "The tool's description.")
      .getter(
          "parameters", [](const PyToolDef& tool) { return convert::json_to_py_with_refs(tool.parameters.get()); },
          "The JSON Schema of the tool's arguments.")
      .field<&PyToolDef::handler>("handler", "The callable that runs the tool.")
      .field<&PyToolDef::is_exit>("is_exit", "Whether a call of this tool ends the run.")
      .repr([](const PyToolDef& tool) {
        return fmt::format("ToolDef(name='{}', is_exit={})", tool.name, tool.is_exit ? "true" : "false");
      });

  m.def(
      "finish_workflow_tool", []() { return finish_workflow_def(); }, nb::sig("def finish_workflow_tool()"),
      "A ready-made exit tool named \"finish_workflow\" whose call ends an agent run with its \"result\".");
}

}  // namespace travik::python::agent
