// Python classes FinishReason and ResponseFormat.
#include "python/types/finish_reason.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::types {
namespace {

// Binds two small value classes: the normalized reason a response ended and the format hint for
// structured output. A finish reason is built from a provider string and read back as a category
// and a raw text. A response format comes from one of three static factories and leaves through
// to_dict; its schema is converted to JSON in the factory and back to Python in the getter. Both
// wrappers hold the library record by value.
constexpr const char* kFinishReasonDoc =
    "Normalized finish reason across providers.\n\n"
    "Maps provider-specific finish-reason strings (``stop``, ``end_turn``, ``STOP``, ``length``,\n"
    "``tool_calls``, ``max_tokens``, etc.) into a canonical set. Unknown values fall through to kind\n"
    "``other``.\n\n"
    "``kind`` gives the canonical category and ``value`` the provider string.\n\n"
    "Example:\n"
    "    reason = response.finish_reason_normalized()\n"
    "    if reason is not None and reason.kind == \"tool_calls\":\n"
    "        ...";

constexpr const char* kResponseFormatDoc =
    "Typed response-format hint for structured output.\n\n"
    "Build one with ``ResponseFormat.text()``, ``ResponseFormat.json_object()`` or\n"
    "``ResponseFormat.json_schema(name, schema, strict=True)``.\n\n"
    "Example:\n"
    "    fmt = ResponseFormat.json_schema(\"Person\", {\"type\": \"object\"})\n"
    "    options = CompletionOptions(response_format=fmt.to_dict())";

void register_finish_reason_class(nb::module_& m) {
  using R = llm::FinishReason;
  using Cls = bridge::RecordClass<PyFinishReason>;
  Cls cls(m, "FinishReason", kFinishReasonDoc);
  // Both getters copy the text into a std::string, so the Python value does not depend on storage
  // inside the record.
  cls.getter(
         "kind", [](const R& r) { return std::string(r.category_name()); },
         "Canonical category.\n\n"
         "One of \"stop\", \"length\", \"tool_calls\", \"content_filter\", \"safety\", \"end_turn\",\n"
         "\"stop_sequence\", \"max_tokens\", \"error\" or \"other\".")
      .getter(
          "value", [](const R& r) { return std::string(r.value_text()); },
          "The raw provider string.\n\n"
          "For canonical variants this equals ``kind``; for ``other`` it returns the string the provider sent.");
  cls.def_static(
      "from_provider_string",
      [](nb::handle s) { return PyFinishReason{llm::FinishReason::from_provider_string(bridge::arg_str(s, "s"))}; },
      nb::arg("s").none(), nb::sig("def from_provider_string(s)"),
      "Build a [`FinishReason`] from a raw provider string.");
  // Equality by value; no ordering, and no hashing (an equal-comparing class without __hash__).
  cls.equality();
  // Python drops __hash__ by itself only when a class body defines __eq__. On a class that gains
  // equality afterwards the inherited identity hash could stay, and equal reasons would then land
  // in different dict slots. With None, hash(reason) raises TypeError.
  cls.attr("__hash__") = nb::none();
  cls.repr([](const R& r) {
    return fmt::format("FinishReason(kind={}, value={})", debug_quoted(r.category_name()),
                       debug_quoted(r.value_text()));
  });
}

void register_response_format_class(nb::module_& m) {
  using F = llm::ResponseFormat;
  using Cls = bridge::RecordClass<PyResponseFormat>;
  Cls cls(m, "ResponseFormat", kResponseFormatDoc);
  // kind decides what the other getters mean: schema_name and schema are None unless it is
  // "json_schema".
  cls.getter(
         "kind", [](const F& f) { return std::string(f.kind_name()); },
         "Discriminator.\n\nOne of \"text\", \"json_object\" or \"json_schema\".")
      .getter(
          "schema_name",
          [](const F& f) -> nb::object {
            // The kind is tested before the name is read, so the other two formats give None and
            // not an empty string. The explicit nb::object return type is needed because the two
            // returns have different types.
            if (f.kind() != F::Kind::json_schema) return nb::none();
            return bridge::py_str(f.schema_name());
          },
          "The schema name of a json_schema format, else None.")
      .getter(
          "schema",
          [](const F& f) -> nb::object {
            // Same test as schema_name. The schema is converted on each read, so editing the
            // returned dict does not change the format.
            if (f.kind() != F::Kind::json_schema) return nb::none();
            return convert::json_to_py_with_refs(f.schema());
          },
          "The schema of a json_schema format as a Python dict, else None.")
      .getter(
          "strict", [](const F& f) { return f.strict(); },
          "The strict flag of a json_schema format; False for the other two.");
  // Uses the same converter as the schema getter and the counterpart of the one json_schema reads
  // with. The two directions must stay paired, or a schema would not come back as it went in.
  cls.method(
      "to_dict", [](const F& f) { return convert::json_to_py_with_refs(f.to_json()); },
      "Serialize to a JSON-compatible dict suitable for ``CompletionOptions.response_format``.");
  cls.def_static(
      "text", []() { return PyResponseFormat{llm::ResponseFormat::text()}; }, nb::sig("def text()"),
      "Build a free-text response format.");
  cls.def_static(
      "json_object", []() { return PyResponseFormat{llm::ResponseFormat::json_object()}; },
      nb::sig("def json_object()"), "Build a JSON-object response format (any valid JSON object).");
  cls.def_static(
      "json_schema",
      [](nb::handle name, nb::handle schema, nb::handle strict) {
        // The arguments are checked as name, strict, schema, which is not their order in the
        // signature. A bad strict is therefore reported before the schema, the costly one, is
        // converted.
        std::string schema_name = bridge::arg_str(name, "name");
        bool strict_flag = bridge::arg_bool(strict, "strict");
        Json schema_value = convert::py_to_json_with_refs(schema);
        // The name and schema are moved, as neither local is used again. strict is true unless the
        // caller says otherwise, while the other two formats report False.
        return PyResponseFormat{
            llm::ResponseFormat::json_schema(std::move(schema_name), std::move(schema_value), strict_flag)};
      },
      nb::arg("name").none(), nb::arg("schema").none(), nb::arg("strict").none() = true,
      nb::sig("def json_schema(name, schema, strict=True)"), "Build a JSON-Schema response format.");
  // Prints the kind alone, since a schema can be long.
  cls.repr([](const F& f) { return fmt::format("ResponseFormat(kind={})", debug_quoted(f.kind_name())); });
}

}  // namespace

void register_finish_reason(nb::module_& m) {
  register_finish_reason_class(m);
  register_response_format_class(m);
}

}  // namespace travik::python::types
