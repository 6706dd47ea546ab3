// Base classes that Python code subclasses to declare a role (Tool, LocalModel, ModelRegistry,
// StructuredOutput, ImageModel), and StructuredResponse, the value StructuredOutput.extract returns.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "llm/structured_response.h"
#include "python/bridge/errors.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/types/artifacts.h"
#include "python/types/usage.h"

namespace nb = nanobind;

namespace travik::python::types {

namespace {

// A base class with no state: instantiable with no arguments, subclassable.
template <class Tag>
nb::class_<Tag> base_class(nb::module_& m, const char* name, const char* doc) {
  nb::class_<Tag> cls(m, name, doc);
  cls.def(nb::init<>());
  bridge::refuse_constructor_arguments(cls);
  return cls;
}

// A method without parameters whose base raises NotImplementedError with `text`. `sig` and `text` are
// literals: nanobind keeps pointing at them.
template <class Tag>
void def_abstract(nb::class_<Tag>& cls, const char* name, const char* sig, const char* text, const char* doc) {
  cls.def(name, [text](nb::handle) -> nb::object { bridge::raise_not_implemented(text); }, nb::sig(sig), doc);
}

// The same with one parameter, accepted as any object.
template <class Tag>
void def_abstract_1(nb::class_<Tag>& cls, const char* name, const char* param, const char* sig, const char* text,
                    const char* doc) {
  cls.def(
      name, [text](nb::handle, nb::handle) -> nb::object { bridge::raise_not_implemented(text); },
      nb::arg(param).none(), nb::sig(sig), doc);
}

struct PyTool {};
struct PyLocalModel {};
struct PyModelRegistry {};
struct PyStructuredOutput {};
struct PyImageModel {};

const char* const kToolDoc =
    "Tool()\n--\n\n"
    "Base class of agent tools.\n\n"
    "Mirrors the library's Tool interface: override every method, the defaults raise `NotImplementedError`.\n"
    "Tools that drive the agent loop use `ToolDef`, which carries a callable handler.";

const char* const kLocalModelDoc =
    "LocalModel()\n--\n\n"
    "Base class of in-process models with explicit load and unload.\n\n"
    "Mirrors the library's LocalModel interface: override every method, the defaults raise\n"
    "`NotImplementedError`.";

const char* const kModelRegistryDoc =
    "ModelRegistry()\n--\n\n"
    "Base class of model-listing capabilities.\n\n"
    "Mirrors the library's ModelRegistry interface: override every method, the defaults raise\n"
    "`NotImplementedError`.";

const char* const kStructuredOutputDoc =
    "StructuredOutput()\n--\n\n"
    "Base class of typed structured-extraction entry points.\n\n"
    "Mirrors the library's StructuredOutput interface: override every method, the defaults raise\n"
    "`NotImplementedError`. Every completion model already offers structured output through `complete` with a\n"
    "JSON-schema response format; this class lets a Python provider opt in to a typed `extract(messages)`\n"
    "entry point.";

const char* const kImageModelDoc =
    "ImageModel()\n--\n\n"
    "Base class of providers that both generate and upscale images.\n\n"
    "Mirrors the library's ImageModel interface, the combined interface of the compute layer: override every\n"
    "method, the defaults raise `NotImplementedError`. For a custom image provider that wants to declare it\n"
    "without subclassing `ImageProvider`.";

void register_bases(nb::module_& m) {
  {
    auto cls = base_class<PyTool>(m, "Tool", kToolDoc);
    def_abstract(cls, "definition", "def definition(self)", "subclass must override definition()",
                 "The tool's ToolDefinition (name, description, JSON schema).");
    def_abstract_1(cls, "execute", "_arguments", "def execute(self, _arguments)", "subclass must override execute()",
                   "Run the tool on a JSON-serialisable arguments object; returns a ToolOutput or a value coercible\n"
                   "into one.");
    bridge::finish_class(cls);
  }
  {
    auto cls = base_class<PyLocalModel>(m, "LocalModel", kLocalModelDoc);
    def_abstract(cls, "load", "def load(self)", "subclass must override load()",
                 "Load the model into memory; idempotent.");
    def_abstract(cls, "unload", "def unload(self)", "subclass must override unload()",
                 "Drop the loaded model; idempotent.");
    def_abstract(cls, "is_loaded", "def is_loaded(self)", "subclass must override is_loaded()",
                 "Whether the model is loaded.");
    def_abstract(cls, "vram_bytes", "def vram_bytes(self)", "subclass must override vram_bytes()",
                 "Approximate memory footprint in bytes, if available.");
    bridge::finish_class(cls);
  }
  {
    auto cls = base_class<PyModelRegistry>(m, "ModelRegistry", kModelRegistryDoc);
    def_abstract(cls, "list_models", "def list_models(self)", "subclass must override list_models()",
                 "A coroutine resolving to a list of ModelInfo.");
    cls.def(
        "get_model",
        [](nb::handle, nb::handle model_id) -> nb::object {
          (void)bridge::arg_str(model_id, "_model_id");
          bridge::raise_not_implemented("subclass must override get_model()");
        },
        nb::arg("_model_id").none(), nb::sig("def get_model(self, _model_id)"),
        "A coroutine resolving to the ModelInfo of one model, or None.");
    bridge::finish_class(cls);
  }
  {
    auto cls = base_class<PyStructuredOutput>(m, "StructuredOutput", kStructuredOutputDoc);
    def_abstract_1(cls, "extract", "_messages", "def extract(self, _messages)", "subclass must override extract()",
                   "Extract a StructuredResponse from the messages.");
    bridge::finish_class(cls);
  }
  {
    auto cls = base_class<PyImageModel>(m, "ImageModel", kImageModelDoc);
    def_abstract_1(cls, "generate_image", "_request", "def generate_image(self, _request)",
                   "subclass must override generate_image()", "A coroutine resolving to an ImageResult.");
    def_abstract_1(cls, "upscale_image", "_request", "def upscale_image(self, _request)",
                   "subclass must override upscale_image()", "A coroutine resolving to an ImageResult.");
    bridge::finish_class(cls);
  }
}

struct PyStructuredResponse {
  llm::StructuredResponse record;
};

const char* const kStructuredResponseDoc =
    "StructuredResponse(*, data, model, usage=None, cost=None, timing=None, metadata=None)\n--\n\n"
    "The result of a structured extraction: the extracted value with the call's model, usage, cost and timing.\n\n"
    "`data` and `metadata` hold plain JSON data, copied when the response is built.";

void register_structured_response(nb::module_& m) {
  using R = llm::StructuredResponse;
  bridge::RecordClass<PyStructuredResponse> cls(m, "StructuredResponse", kStructuredResponseDoc);
  cls.def(
      "__init__",
      [](PyStructuredResponse* self, nb::handle data, nb::handle model, nb::handle usage, nb::handle cost,
         nb::handle timing, nb::handle metadata) {
        R record;
        record.model = bridge::arg_str(model, "model");
        if (!usage.is_none()) record.usage = bridge::arg_instance<PyTokenUsage>(usage, "usage").record;
        record.cost = bridge::arg_opt_f64(cost, "cost");
        if (!timing.is_none()) record.timing = bridge::arg_instance<PyRequestTiming>(timing, "timing").record;
        // Plain data only: a value without a JSON form is refused, never kept as a live reference.
        record.data = convert::py_to_plain_json(data);
        if (!metadata.is_none()) record.metadata = convert::py_to_plain_json(metadata);
        new (self) PyStructuredResponse{std::move(record)};
      },
      nb::kw_only(), nb::arg("data").none(), nb::arg("model").none(), nb::arg("usage").none() = nb::none(),
      nb::arg("cost").none() = nb::none(), nb::arg("timing").none() = nb::none(),
      nb::arg("metadata").none() = nb::none());
  cls.getter(
         "data", [](const R& r) { return convert::json_to_plain_py(r.data.get()); }, "The extracted structured value.")
      .cast_field<&R::model>("model", "The model that produced the response.")
      .field<&R::usage>("usage", "Token usage for the request.")
      .cast_field<&R::cost>("cost", "Estimated cost in USD.")
      .field<&R::timing>("timing", "Request timing.")
      .getter(
          "metadata", [](const R& r) { return convert::json_to_plain_py(r.metadata.get()); },
          "Provider-specific metadata.")
      .field<&R::reasoning>("reasoning", "Reasoning trace, if exposed by the provider.")
      .field<&R::citations>("citations", "Web/document citations backing the response.")
      .field<&R::artifacts>("artifacts", "Inline artifacts extracted from the response.")
      .repr([](const R& r) { return "StructuredResponse(model=" + debug_quoted(r.model) + ")"; });
}

}  // namespace

void register_abstract_bases(nb::module_& m) {
  register_bases(m);
  register_structured_response(m);
}

}  // namespace travik::python::types
