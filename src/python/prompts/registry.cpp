// Python classes PromptRegistry and PromptFile.
#include <nanobind/stl/string.h>

#include <filesystem>

#include "prompts/prompt_file.h"
#include "prompts/registry.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_path.h"
#include "python/bridge/record_class.h"
#include "python/bridge/to_py.h"
#include "python/bridge/unlocked.h"
#include "python/families.h"
#include "python/prompts/templates.h"

namespace nb = nanobind;

namespace travik::python::prompts {

namespace {

using travik::prompts::PromptRegistry;
using travik::prompts::PromptTemplate;

// Exposes a store of prompt templates, and a plain list of them, as two Python classes. Each
// wrapper struct holds one C++ record, and the bound lambdas work on that record directly. Path
// arguments pass through path_arg, and failed loads and saves become PromptError through
// raise_prompt_error. Rendering borrows render_values and rendered_message from the template
// bindings, so a registry and a single template check variables and report errors in the same way.
// The loaders convert their arguments first, work without the interpreter lock, and take it back
// before touching Python again.
struct PyPromptRegistry {
  PromptRegistry record;
};
struct PyPromptFile {
  travik::prompts::PromptFile record;
};

const char* const kRegistryDoc =
    "PromptRegistry()\n--\n\n"
    "A versioned registry for prompt templates.\n\n"
    "Templates are organised by name and version, with lookup, rendering and file input and output.\n\n"
    "Example:\n\n"
    "    registry = PromptRegistry()\n"
    "    registry.register(\"greet\", PromptTemplate(\"Hello {{name}}!\"))\n"
    "    msg = registry.render(\"greet\", name=\"Alice\")\n"
    "    print(msg.content)";

const char* const kPromptFileDoc =
    "PromptFile(prompts=None)\n--\n\n"
    "A serializable collection of prompt templates.\n\n"
    "It mirrors the YAML and JSON file layout used by ``PromptRegistry.from_file`` and\n"
    "``PromptRegistry.to_file``.\n\n"
    "Example:\n\n"
    "    file = PromptFile([PromptTemplate(\"Hi\", name=\"a\"), PromptTemplate(\"Bye\", name=\"b\")])\n"
    "    registry = PromptRegistry()\n"
    "    for t in file.prompts:\n"
    "        registry.register(t.name, t)";

// A str, bytes or path-like `path` argument.
std::filesystem::path path_arg(nb::handle value, const char* name) {
  // Bytes are taken as they are, with their explicit length and without decoding, so a path that
  // is not valid text can still be named.
  if (PyBytes_Check(value.ptr())) {
    return std::filesystem::path(std::string(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr())));
  }
  // A str skips this branch. An object with neither type nor `__fspath__` falls through as well,
  // so arg_fs_path at the end deals with it under the argument's name.
  if (!PyUnicode_Check(value.ptr()) && PyObject_HasAttrString(value.ptr(), "__fspath__")) {
    // PyOS_FSPath returns a new reference, hence the steal. On failure it returns null with a
    // Python error set, which nb::python_error picks up and carries on.
    nb::object fspath = nb::steal(PyOS_FSPath(value.ptr()));
    if (!fspath.is_valid()) throw nb::python_error();
    // The recursion is one level deep, since bytes return at the top of the function. A str result
    // is not used here: the original value goes on to arg_fs_path below.
    if (PyBytes_Check(fspath.ptr())) return path_arg(fspath, name);
  }
  return std::filesystem::path(bridge::arg_fs_path(value, name));
}

template <class T>
T unwrap(travik::prompts::PromptResult<T> result) {
  // raise_prompt_error never returns, so the dereference that follows is reached only with a value
  // present.
  if (!result) raise_prompt_error(result.error());
  return std::move(*result);
}

void register_registry(nb::module_& m) {
  bridge::RecordClass<PyPromptRegistry> cls(m, "PromptRegistry", kRegistryDoc);
  cls.init<>();
  cls.mutator(
      "register",
      [](PromptRegistry& registry, std::string name, PromptTemplate entry) {
        // The name must be set before the call below, which receives nothing but the template. A
        // template called "a" and registered as "greet" is therefore stored as "greet". `entry` is
        // this lambda's own object, so the rename touches no other.
        entry.name = std::move(name);
        registry.register_template(std::move(entry));
      },
      nb::arg("name").none(), nb::arg("template").none(), nb::sig("def register(self, name, template)"),
      "Register a template under the given name.\n\n"
      "The template's internal name is updated to match the provided name; a template with the same name and\n"
      "version already present is replaced.");
  cls.method(
      "get",
      [](const PromptRegistry& registry, const std::string& name) -> nb::object {
        // The result is wrapped in a new PyPromptTemplate with its own record; changing it does
        // not change the template in the registry.
        auto found = registry.get(name);
        return found ? nb::cast(PyPromptTemplate{std::move(*found)}) : nb::none();
      },
      bridge::args_first, nb::arg("name").none(), nb::sig("def get(self, name)"),
      "Get the latest version of a template by name.\n\nReturns None when no template has that name.");
  cls.method(
      "render",
      [](const PromptRegistry& registry, nb::handle name, nb::kwargs variables) {
        // The name is converted before the variables, so when both are bad the name is the one
        // reported.
        std::string key = bridge::arg_str(name, "name");
        return rendered_message(registry.render(key, render_values(variables)));
      },
      // `name` is positional only, so a template variable may be called name too.
      nb::sig("def render(self, name, /, **variables)"),
      "Render the latest version of the named template.\n\n"
      "Raises:\n"
      "    PromptError: If no template has that name, or a required variable is missing.");
  cls.method(
      "list", [](const PromptRegistry& registry) { return bridge::to_py(registry.list()); },
      "List all registered template names (sorted).");
  cls.def_static(
      "from_file",
      [](nb::handle path) {
        // Converting the path can run Python code such as `__fspath__`, so it must be finished
        // before the lock is released below.
        const auto file = path_arg(path, "path");
        auto loaded = [&] {
          bridge::Unlocked unlocked;  // reading and parsing a large file stops no other thread
          return PromptRegistry::from_file(file);
        }();
        // The inner lambda has ended by now and the lock is held again, which unwrap needs because
        // it may raise a Python exception.
        return PyPromptRegistry{unwrap(std::move(loaded))};
      },
      nb::arg("path").none(), nb::sig("def from_file(path)"),
      "Load a registry from a YAML or JSON file.\n\n"
      "The format follows the extension: \".yaml\" and \".yml\" for YAML, \".json\" for JSON. Raises PromptError\n"
      "when the file cannot be read, the format is unsupported or parsing fails.");
  cls.def_static(
      "from_dir",
      [](nb::handle path) {
        const auto directory = path_arg(path, "path");
        // Same pattern as from_file: the lock is released only for the C++ loading, and the
        // lambda's end restores it before the result is unwrapped.
        auto loaded = [&] {
          bridge::Unlocked unlocked;
          return PromptRegistry::from_dir(directory);
        }();
        return PyPromptRegistry{unwrap(std::move(loaded))};
      },
      nb::arg("path").none(), nb::sig("def from_dir(path)"),
      "Load all prompt files from a directory.\n\n"
      "Reads every \".yaml\", \".yml\" and \".json\" file directly inside the directory. Raises PromptError when\n"
      "the directory cannot be read or any file fails to parse.");
  cls.method(
      "to_file",
      [](const PromptRegistry& registry, nb::handle path) {
        // The lock stays held while writing, unlike in the loaders: this registry belongs to a
        // live Python object that another thread could change through `register`.
        auto written = registry.to_file(path_arg(path, "path"));
        if (!written) raise_prompt_error(written.error());
      },
      nb::arg("path").none(), nb::sig("def to_file(self, path)"),
      "Save all registered prompts to a YAML or JSON file.\n\n"
      "The format follows the extension, as for ``from_file``. Raises PromptError when the file cannot be\n"
      "written, the format is unsupported or serialization fails.");
  cls.repr([](const PromptRegistry& registry) {
    return "PromptRegistry(templates=" + std::to_string(registry.size()) + ")";
  });
}

void register_prompt_file(nb::module_& m) {
  using File = travik::prompts::PromptFile;
  bridge::RecordClass<PyPromptFile> cls(m, "PromptFile", kPromptFileDoc);
  // The Converted entry replaces the default conversion of `prompts` with one that takes Python
  // PromptTemplate objects, or None when the argument is omitted.
  cls.init<bridge::Converted<&File::prompts, &bridge::arg_opt_record_list<PyPromptTemplate>>{}>(
      nb::arg("prompts").none() = nb::none());
  cls.field<&File::prompts>("prompts", "The prompt templates contained in this file.")
      .mutator(
          "init",
          [](File& file) {
            // The loop must take each template by reference; refreshing a copy would leave the
            // stored variable lists stale.
            for (PromptTemplate& entry : file.prompts) entry.refresh_variables();
          },
          nb::sig("def init(self)"),
          "Re-extract cached variable lists on every contained template.\n\n"
          "Call it after deserializing or after changing template strings, to refresh the cached variable index\n"
          "used by rendering.")
      .repr([](const File& file) { return "PromptFile(prompts=" + std::to_string(file.prompts.size()) + ")"; });
}

}  // namespace

// Both classes exchange PromptTemplate objects with Python, so register_prompt_templates must have
// run before methods such as `get` are called.
void register_prompt_registry(nb::module_& m) {
  register_registry(m);
  register_prompt_file(m);
}

}  // namespace travik::python::prompts
