// The BaseProvider class: construction, the with_ builders, its attributes and structured extraction.
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "python/custom/base_provider.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/debug_text.h"
#include "llm/custom/extraction.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/py_text.h"
#include "python/bridge/gc_slots.h"
#include "python/bridge/instance.h"
#include "python/bridge/new_instance.h"
#include "python/bridge/py_ref.h"
#include "python/convert/json_value.h"
#include "python/custom/host_values.h"
#include "python/custom/new_slot.h"
#include "python/families.h"
#include "python/providers/completion_model.h"
#include "python/types/messages.h"

#include <nlohmann/json.hpp>

namespace nb = nanobind;

namespace travik::python::custom {

namespace {

// Wraps a Python completion model together with a bag of default settings. Construction checks the
// model and converts the bag before any object is allocated; each with_ builder then copies the
// bag, changes the copy and builds a plain BaseProvider around the same model object. Identity
// attributes are looked up on the model at the time they are read. Extraction runs in two stages:
// arguments and schema are converted during the call itself, then a coroutine asks the model and a
// callback turns its answer into a validated Python object. State is one model reference and one
// bag per instance.
PyBaseProvider& self_of(nb::handle self) { return bridge::self_instance<PyBaseProvider>(self); }

// A new object of exactly BaseProvider.
nb::object make_base_provider(nb::object inner, CompletionDefaultsRecord defaults) {
  return bridge::new_instance(PyBaseProvider{std::move(inner), std::move(defaults)});
}

// A str attribute of `inner` by ordinary lookup; anything else, a failing lookup or an `inner` the cycle collector
// has cleared, is absent.
std::optional<std::string> str_attribute(nb::handle inner, const char* name) {
  // A null handle has no object to look up on, so this test must come before getattr.
  if (!inner.is_valid()) return std::nullopt;
  // With a default given, nanobind's getattr clears the lookup error and returns the default, here
  // a null handle, so no Python exception is left pending for the caller.
  const nb::object value = nb::getattr(inner, name, nb::handle());
  return bridge::utf8_of(value.ptr());
}

using Extracted = Result<Json, llm::custom::ExtractionError>;

// Both parameters are taken by value so that they live in the coroutine frame; the awaitable is
// still running after `extract` has returned and its locals are gone.
asio::awaitable<Extracted> run_extract(std::shared_ptr<llm::CompletionModel> model, llm::CompletionRequest request) {
  co_return co_await llm::custom::extract_json(std::move(model), std::move(request));
}

// Everything up to the final return runs during the call, so bad messages or a bad schema raise at
// `extract(...)` itself and not at the await. Messages are converted first, so when both arguments
// are wrong the messages error is the one reported.
nb::object extract(nb::handle self, nb::handle schema, nb::handle messages) {
  const PyBaseProvider& provider = self_of(self);
  std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
  // The callback needs the schema class after this function has returned, when the borrowed
  // `schema` handle can no longer be relied on. The shared pointer lets copies of the callback
  // share one reference holder.
  auto schema_ref = std::make_shared<bridge::PyRef>(schema);
  nb::object schema_value;
  // The attribute lookup and the call are both inside the try. Passing None therefore ends as this
  // TypeError, because None has no model_json_schema, and so does an exception raised within the
  // method.
  try {
    schema_value = schema.attr("model_json_schema")();
  } catch (nb::python_error& e) {
    bridge::raise_type_error("schema must be a pydantic BaseModel subclass exposing model_json_schema(): " +
                             bridge::exception_text(e));
  }
  Json schema_json;
  try {
    schema_json = convert::py_to_json_with_refs(schema_value);
  } catch (nb::python_error& e) {
    bridge::raise_value_error("failed to convert pydantic schema to JSON: " + bridge::exception_text(e));
  }
  // The name is optional: a schema object whose `__name__` is missing or not a str still goes on,
  // with no name passed to the response format.
  std::optional<std::string> name = str_attribute(schema, "__name__");
  llm::custom::CompletionProviderDefaults native;
  // The system prompt is the one default handed to the request builder. Tools, response format and
  // hooks in the bag are not passed on here.
  native.system_prompt = provider.defaults.system_prompt;
  Json format = llm::custom::extraction_response_format(std::move(name), schema_json);
  llm::CompletionRequest request = llm::custom::extraction_request(native, std::move(records), std::move(format));
  // The coroutine gets its own shared pointer to the model and so does not read the provider's
  // state once the awaitable has been created.
  std::shared_ptr<llm::CompletionModel> model = providers::to_dyn_model(provider.inner);
  return bridge::to_python_awaitable(
      run_extract(std::move(model), std::move(request)), [schema_ref](Extracted result) -> nb::object {
        // The error is a variant. A TravikError goes to its own raise function; what remains is
        // read as InvalidExtractionAnswer and becomes a ValueError. A further alternative added to
        // the variant would make std::get throw std::bad_variant_access here, so it needs its own
        // branch first.
        if (!result) {
          if (const auto* error = std::get_if<llm::TravikError>(&result.error())) bridge::raise_travik_error(*error);
          bridge::raise_value_error(std::get<llm::custom::InvalidExtractionAnswer>(result.error()).message());
        }
        // This conversion sits outside the try, so a failure in it is not reported as a
        // model_validate error.
        nb::object value = convert::json_to_plain_py(*result);
        try {
          return schema_ref->get().attr("model_validate")(value);
        } catch (nb::python_error& e) {
          bridge::raise_value_error("schema.model_validate() raised: " + bridge::exception_text(e));
        }
      });
}

const char* const kBaseProviderDoc =
    "BaseProvider(inner, defaults=None)\n--\n\n"
    "Wraps any `CompletionModel` with instance-level defaults.\n\n"
    "The defaults bag (a CompletionProviderDefaults) is propagated verbatim: it is carried and handed out,\n"
    "and `extract` applies its default system prompt.";

// `name(self, value)`: a new BaseProvider over the same model, its defaults changed by `change(defaults, value)`.
template <class Change>
void def_builder(nb::class_<PyBaseProvider>& cls, const char* name, const char* value_name, const char* signature,
                 const char* doc, Change change) {
  // The lambda keeps `value_name` as a bare pointer for as long as the class exists, so callers
  // must pass a string literal or other static text.
  cls.def(
      name,
      [change, value_name](nb::handle self, nb::handle value) {
        const PyBaseProvider& provider = self_of(self);
        // The change is applied to a copy, so the receiver stays as it was, even when `change`
        // throws halfway. For example, `p.with_tools(t).with_system_prompt("x")` makes two new
        // providers: the first holds t, the second holds t and "x", and p holds neither.
        CompletionDefaultsRecord defaults = provider.defaults;
        change(defaults, value, value_name);
        return make_base_provider(provider.inner, std::move(defaults));
      },
      nb::arg(value_name).none(), nb::sig(signature), doc);
}

void define_builders(nb::class_<PyBaseProvider>& cls) {
  using D = CompletionDefaultsRecord;
  def_builder(cls, "with_system_prompt", "system_prompt", "def with_system_prompt(self, system_prompt)",
              "Return a clone with ``system_prompt`` set on the completion defaults.",
              [](D& d, nb::handle value, const char* name) { d.system_prompt = bridge::arg_str(value, name); });
  def_builder(cls, "with_tools", "tools", "def with_tools(self, tools)",
              "Return a clone with the default tool list replaced.",
              [](D& d, nb::handle value, const char* name) { d.tools = tools_arg(value, name); });
  // The value is stored as given, with no type check; None is kept as the None object. The two
  // hook builders below do the same and do not test whether the hook is callable.
  def_builder(cls, "with_response_format", "response_format", "def with_response_format(self, response_format)",
              "Return a clone with the default ``response_format`` replaced.",
              [](D& d, nb::handle value, const char*) { d.response_format = nb::borrow(value); });
  def_builder(cls, "with_before_request", "hook", "def with_before_request(self, hook)",
              "Return a clone with the JSON-level ``before_request`` hook set on the embedded base defaults.",
              [](D& d, nb::handle value, const char*) { d.base.before_request = nb::borrow(value); });
  def_builder(cls, "with_before_completion", "hook", "def with_before_completion(self, hook)",
              "Return a clone with the typed ``before_completion`` hook set.",
              [](D& d, nb::handle value, const char*) { d.before_completion = nb::borrow(value); });
  // This assigns the whole bag, so order matters in a chain: settings made by builders called
  // before it are dropped, while those made after it are applied on top.
  def_builder(cls, "with_defaults", "defaults", "def with_defaults(self, defaults)",
              "Return a clone with the entire defaults bag replaced.",
              [](D& d, nb::handle value, const char* name) { d = completion_defaults_arg(value, name); });
}

void define_attributes(nb::class_<PyBaseProvider>& cls) {
  bridge::def_getter(
      cls, "defaults", [](nb::handle self) { return completion_defaults_to_py(self_of(self).defaults); },
      "The currently configured defaults.");
  // A missing or non-str id reads as an empty string here, whereas `provider_id` below reads as
  // None.
  bridge::def_getter(
      cls, "model_id",
      [](nb::handle self) { return str_attribute(self_of(self).inner, "model_id").value_or(std::string()); },
      "The wrapped completion model's ``model_id``.");
  bridge::def_getter(
      cls, "provider_id",
      [](nb::handle self) -> nb::object {
        auto id = str_attribute(self_of(self).inner, "provider_id");
        // The test is on the optional, not on the text, so an empty id is returned as "" and only
        // an absent one as None.
        return id ? nb::object(nb::str(id->data(), id->size())) : nb::none();
      },
      "The wrapped completion model's ``provider_id``, if it exposes one.");
  // The result is another reference to the same model object, not a copy of the model.
  bridge::def_getter(
      cls, "inner", [](nb::handle self) { return self_of(self).inner; },
      "Return a fresh handle to the wrapped completion model.");
  cls.def("extract", &extract, nb::arg("schema").none(), nb::arg("messages").none(),
          nb::sig("def extract(self, schema, messages)"),
          "Typed structured extraction.\n\n"
          "Asks the wrapped model for JSON that follows ``schema.model_json_schema()`` (a strict json_schema\n"
          "response format; the default system prompt applies) and returns ``schema.model_validate(answer)``.");
  cls.def("__repr__", [](nb::handle self) {
    return fmt::format("BaseProvider(model_id={})",
                       debug_quoted(str_attribute(self_of(self).inner, "model_id").value_or(std::string())));
  });
}

}  // namespace

void init_base_part(nb::handle object, nb::object inner) {
  // These are assignments, which release the old values, so the C++ object must already have been
  // constructed in the instance's storage.
  auto* part = nb::inst_ptr<PyBaseProvider>(object);
  part->inner = std::move(inner);
  part->defaults = CompletionDefaultsRecord{};
}

void register_base_provider(nb::module_& m) {
  // The model and the bag's hooks may reach back to the provider.
  nb::class_<PyBaseProvider> cls(m, "BaseProvider", kBaseProviderDoc,
                                 nb::type_slots(bridge::gc_slots<&PyBaseProvider::inner, &PyBaseProvider::defaults>()));
  nb::object new_function = nb::cpp_function(
      [](nb::handle type, nb::handle inner, nb::handle defaults) {
        // Called for its check alone; the result is dropped and the original Python object is what
        // gets stored. This and the defaults conversion come before the allocation, so a rejected
        // argument leaves no half-built instance.
        providers::downcast(inner, "inner");
        CompletionDefaultsRecord record;
        if (!defaults.is_none()) record = completion_defaults_arg(defaults, "defaults");
        // Allocating from `type` rather than from BaseProvider gives a Python subclass an instance
        // of its own class. The storage is raw until the placement new below.
        nb::object object = nb::inst_alloc(type);
        new (nb::inst_ptr<PyBaseProvider>(object)) PyBaseProvider{nb::borrow(inner), std::move(record)};
        // Tells nanobind that the C++ object exists and must be destroyed with the instance. It
        // has to follow the placement new: marking earlier would expose unconstructed members.
        nb::inst_mark_ready(object);
        return object;
      },
      nb::arg("cls"), nb::arg("inner").none(), nb::arg("defaults").none() = nb::none(),
      nb::sig("def __new__(cls, inner, defaults=None)"));
  // Calling a Python class passes the same arguments to `__new__` and then to `__init__`, which is
  // why the `__init__` below accepts any arguments and ignores them.
  install_new<PyBaseProvider>(cls, std::move(new_function));
  // Everything happens in __new__; this only stands in for the constructor the binding layer would refuse.
  cls.def("__init__", [](nb::handle, nb::args, nb::kwargs) {});
  define_builders(cls);
  define_attributes(cls);
  bridge::finish_class(cls);
}

}  // namespace travik::python::custom
