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
#include "python/bridge/base_class.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/types/artifacts.h"
#include "python/types/usage.h"

namespace nb = nanobind;

namespace travik::python::types {

namespace {

// Adds to a Python module five base classes whose methods are placeholders for subclasses, and one
// record class that holds the result of a structured extraction. The five structs are empty and
// serve only to give each BaseClass binding a C++ type of its own; names, signatures and docs come
// from the binding calls. StructuredResponse works differently: its constructor checks Python
// arguments, fills a C++ record and stores it, and its getters convert the stored fields back to
// Python. register_abstract_bases runs both registrations.
struct PyTool {};
struct PyLocalModel {};
struct PyModelRegistry {};
struct PyStructuredOutput {};
struct PyImageModel {};

// The opening, a signature followed by a line with two dashes and a blank line, is CPython's form
// for a signature kept inside a docstring. Tools read it apart from the text below, so the
// separator must stay exactly as it is. The other class docs here follow the same form.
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
  // The names in nb::arg are the keywords Python callers can use, underscore included, so they
  // must agree with the text in nb::sig. With .none(), a None argument gets through argument
  // matching and reaches the placeholder instead of being refused as a wrong type.
  bridge::BaseClass<PyTool>(m, "Tool", kToolDoc)
      .abstract("definition", nb::sig("def definition(self)"),
                "The tool's ToolDefinition (name, description, JSON schema).")
      .abstract("execute", nb::arg("_arguments").none(), nb::sig("def execute(self, _arguments)"),
                "Run the tool on a JSON-serialisable arguments object; returns a ToolOutput or a value coercible\n"
                "into one.");
  bridge::BaseClass<PyLocalModel>(m, "LocalModel", kLocalModelDoc)
      .abstract("load", nb::sig("def load(self)"), "Load the model into memory; idempotent.")
      .abstract("unload", nb::sig("def unload(self)"), "Drop the loaded model; idempotent.")
      .abstract("is_loaded", nb::sig("def is_loaded(self)"), "Whether the model is loaded.")
      .abstract("vram_bytes", nb::sig("def vram_bytes(self)"), "Approximate memory footprint in bytes, if available.");
  // get_model is the one method here with a check of its own. The lambda reads the id as a str and
  // throws the result away, so it matters only when it fails: a wrong type is then reported as an
  // argument error naming "_model_id".
  bridge::BaseClass<PyModelRegistry>(m, "ModelRegistry", kModelRegistryDoc)
      .abstract("list_models", nb::sig("def list_models(self)"), "A coroutine resolving to a list of ModelInfo.")
      .abstract_checked(
          "get_model", [](nb::handle model_id) { (void)bridge::arg_str(model_id, "_model_id"); },
          nb::arg("_model_id").none(), nb::sig("def get_model(self, _model_id)"),
          "A coroutine resolving to the ModelInfo of one model, or None.");
  bridge::BaseClass<PyStructuredOutput>(m, "StructuredOutput", kStructuredOutputDoc)
      .abstract("extract", nb::arg("_messages").none(), nb::sig("def extract(self, _messages)"),
                "Extract a StructuredResponse from the messages.");
  // The request is declared without a check, so its type is not tested by these placeholders.
  bridge::BaseClass<PyImageModel>(m, "ImageModel", kImageModelDoc)
      .abstract("generate_image", nb::arg("_request").none(), nb::sig("def generate_image(self, _request)"),
                "A coroutine resolving to an ImageResult.")
      .abstract("upscale_image", nb::arg("_request").none(), nb::sig("def upscale_image(self, _request)"),
                "A coroutine resolving to an ImageResult.");
}

// Wraps the C++ record in a type of its own for Python. The getter and repr lambdas below take the
// inner record as const R&, not this wrapper.
struct PyStructuredResponse {
  llm::StructuredResponse record;
};

// The first line repeats the keyword-only parameters and defaults of the constructor binding by
// hand, so a change to one must be made in the other.
const char* const kStructuredResponseDoc =
    "StructuredResponse(*, data, model, usage=None, cost=None, timing=None, metadata=None)\n--\n\n"
    "The result of a structured extraction: the extracted value with the call's model, usage, cost and timing.\n\n"
    "`data` and `metadata` hold plain JSON data, copied when the response is built.";

void register_structured_response(nb::module_& m) {
  using R = llm::StructuredResponse;
  bridge::RecordClass<PyStructuredResponse> cls(m, "StructuredResponse", kStructuredResponseDoc);
  // The constructor is written out because data and metadata go through a JSON converter and usage
  // and timing must be unwrapped from their own Python classes. The lambda's parameters match the
  // nb::arg entries by position; nb::kw_only is a marker and takes no parameter.
  cls.def(
      "__init__",
      [](PyStructuredResponse* self, nb::handle data, nb::handle model, nb::handle usage, nb::handle cost,
         nb::handle timing, nb::handle metadata) {
        // Everything is gathered in a local record first, and self is not touched until all
        // arguments have passed.
        R record;
        record.model = bridge::arg_str(model, "model");
        // None leaves the field as a fresh record has it. Otherwise the argument must be a token
        // usage object, and the C++ record inside it is what gets stored; timing is handled the
        // same way.
        if (!usage.is_none()) record.usage = bridge::arg_instance<PyTokenUsage>(usage, "usage").record;
        record.cost = bridge::arg_opt_f64(cost, "cost");
        if (!timing.is_none()) record.timing = bridge::arg_instance<PyRequestTiming>(timing, "timing").record;
        // Plain data only: a value without a JSON form is refused, never kept as a live reference.
        record.data = convert::py_to_plain_json(data);
        // None means "not given" for metadata and leaves its default, whereas data has no such
        // test: it is a required argument, and None goes to the converter like other values.
        if (!metadata.is_none()) record.metadata = convert::py_to_plain_json(metadata);
        // nanobind passes raw storage as self, so the object has to be constructed in place. This
        // comes last: if a check above throws, there is no half-built object whose destructor
        // would have to run.
        new (self) PyStructuredResponse{std::move(record)};
      },
      nb::kw_only(), nb::arg("data").none(), nb::arg("model").none(), nb::arg("usage").none() = nb::none(),
      nb::arg("cost").none() = nb::none(), nb::arg("timing").none() = nb::none(),
      nb::arg("metadata").none() = nb::none());
  // data and metadata are converted from the stored JSON at each read, so editing the returned
  // dict or list does not change the response. reasoning, citations and artifacts can be read but
  // are not constructor arguments, so a response built from Python has their default values.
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

// The two registrations share nothing but the module, so their order does not matter.
void register_abstract_bases(nb::module_& m) {
  register_bases(m);
  register_structured_response(m);
}

}  // namespace travik::python::types
