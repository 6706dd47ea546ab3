// TypedTool and typed_tool_simple: an agent tool whose argument schema comes from a pydantic model class and
// whose handler receives a model instance. The caller's handler is wrapped once, when the tool is made, by
// the fixed Python source below.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include "base/json/boxed_json.h"
#include "base/debug_text.h"
#include "python/bridge/gc_slots.h"
#include "python/bridge/errors.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/convert/json_value.h"
#include "python/bridge/instance.h"
#include "python/bridge/python_source.h"
#include "python/bridge/record_class.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::types {

namespace {

// Exactly this text: the wrapper's code object and its line numbers are part of what callers see.
constexpr const char kWrapperSource[] =
    "\n"
    "import inspect\n"
    "\n"
    "if inspect.iscoroutinefunction(_handler):\n"
    "    async def _wrapper(raw_args):\n"
    "        parsed = _args_model(**(raw_args or {}))\n"
    "        result = await _handler(parsed)\n"
    "        if hasattr(result, \"model_dump\"):\n"
    "            return result.model_dump()\n"
    "        return result\n"
    "else:\n"
    "    def _wrapper(raw_args):\n"
    "        parsed = _args_model(**(raw_args or {}))\n"
    "        result = _handler(parsed)\n"
    "        if hasattr(result, \"model_dump\"):\n"
    "            return result.model_dump()\n"
    "        return result\n";
static_assert(sizeof(kWrapperSource) - 1 == 505);

struct PyTypedTool {
  std::string name;
  std::string description;
  BoxedJson parameters;
  nb::object handler;  // the generated wrapper, shared with copies and ToolDefs made from this tool
  bool is_exit = false;
};

// Compiles the wrapper in a namespace of its own, which it keeps alive as its globals.
nb::object compile_wrapper(nb::handle args_model, nb::handle handler) {
  nb::dict ns;
  ns["_args_model"] = args_model;
  ns["_handler"] = handler;
  bridge::run_python_source(kWrapperSource, "<string>", ns);
  PyObject* wrapper = PyDict_GetItemString(ns.ptr(), "_wrapper");  // borrowed
  if (!wrapper) {
    bridge::raise_runtime_error("typed_tool: wrapper missing");
  }
  return nb::borrow(wrapper);
}

PyTypedTool build(nb::handle name, nb::handle description, nb::handle args_model, nb::handle handler,
                  nb::handle is_exit) {
  PyTypedTool tool;
  tool.name = bridge::arg_str(name, "name");
  tool.description = bridge::arg_str(description, "description");
  if (!PyType_Check(args_model.ptr())) bridge::raise_not_instance(args_model, "type", "args_model");
  tool.is_exit = bridge::arg_bool(is_exit, "is_exit");
  nb::object schema = args_model.attr("model_json_schema")();
  tool.parameters = convert::py_to_json_with_refs(schema);
  tool.handler = compile_wrapper(args_model, handler);
  return tool;
}

// A ToolDef is the agent family's class; it is built through its public constructor.
nb::object make_tool_def(const PyTypedTool& tool) {
  nb::object tool_def = nb::module_::import_("travik").attr("ToolDef");
  return tool_def(nb::arg("name").none() = tool.name, nb::arg("description").none() = tool.description,
                  nb::arg("parameters").none() = convert::json_to_py_with_refs(tool.parameters.get()),
                  nb::arg("handler").none() = tool.handler, nb::arg("is_exit").none() = tool.is_exit);
}

const PyTypedTool& tool_of(nb::handle self) { return bridge::self_instance<PyTypedTool>(self); }

const char* const kTypedToolDoc =
    "TypedTool(*, name, description, args_model, handler, is_exit=False)\n--\n\n"
    "A typed Python tool whose parameter schema comes from a Pydantic model.\n\n"
    "It holds an internal [`ToolDef`] for the agent loop, available through ``as_tool_def``, and exposes the\n"
    "same ``name``, ``description`` and ``parameters`` getters as other tool surfaces.\n\n"
    "Example:\n\n"
    "    class AddArgs(BaseModel):\n"
    "        a: int\n"
    "        b: int\n\n"
    "    async def add(args: AddArgs) -> int:\n"
    "        return args.a + args.b\n\n"
    "    tool = TypedTool(name=\"add\", description=\"Add two numbers.\", args_model=AddArgs, handler=add)";

}  // namespace

void register_typed_tool(nb::module_& m) {
  // The handler's globals usually reach back to the module that holds this tool, so the tool takes part in
  // cycle collection; otherwise such a cycle would never be freed.
  bridge::RecordClass<PyTypedTool> cls(m, "TypedTool", kTypedToolDoc,
                                       nb::type_slots(bridge::gc_slots<&PyTypedTool::handler>()));
  cls.def(
         "__init__",
         [](PyTypedTool* self, nb::handle name, nb::handle description, nb::handle args_model, nb::handle handler,
            nb::handle is_exit) { new (self) PyTypedTool(build(name, description, args_model, handler, is_exit)); },
         nb::kw_only(), nb::arg("name").none(), nb::arg("description").none(), nb::arg("args_model").none(),
         nb::arg("handler").none(), nb::arg("is_exit").none() = false)
      .def(
          "exit_tool",
          [](nb::handle self, nb::handle exit) {
            bool flag = bridge::arg_bool(exit, "exit");
            PyTypedTool copy = tool_of(self);
            copy.is_exit = flag;
            return copy;
          },
          nb::arg("exit").none(), nb::sig("def exit_tool(self, exit)"),
          "Mark this tool as an exit tool: returns a NEW [`TypedTool`] with the flag set to ``exit``.\n\n"
          "The agent loop returns immediately after the model invokes an exit tool.")
      .def_prop_ro(
          "is_exit", [](nb::handle self) { return tool_of(self).is_exit; }, "Whether this tool is an exit tool.");
  // These four carry no docstring.
  cls.cast_field<&PyTypedTool::name>("name")
      .cast_field<&PyTypedTool::description>("description")
      .getter("parameters",
              [](const PyTypedTool& tool) { return convert::json_to_py_with_refs(tool.parameters.get()); })
      .getter("handler",
              [](const PyTypedTool& tool) -> nb::object { return tool.handler.is_valid() ? tool.handler : nb::none(); })
      .method("as_tool_def", make_tool_def, "Return a [`ToolDef`] suitable for [`run_agent`] / agent loops.")
      .repr([](const PyTypedTool& tool) { return "TypedTool(name=" + debug_quoted(tool.name) + ")"; });

  m.def(
      "typed_tool_simple",
      [](nb::handle name, nb::handle description, nb::handle args_model, nb::handle handler, nb::handle is_exit) {
        return make_tool_def(build(name, description, args_model, handler, is_exit));
      },
      nb::kw_only(), nb::arg("name").none(), nb::arg("description").none(), nb::arg("args_model").none(),
      nb::arg("handler").none(), nb::arg("is_exit").none() = false,
      nb::sig("def typed_tool_simple(*, name, description, args_model, handler, is_exit=False)"),
      "Convenience constructor that returns a [`ToolDef`] directly, so it can be passed straight to\n"
      "[`run_agent`].");
}

}  // namespace travik::python::types
