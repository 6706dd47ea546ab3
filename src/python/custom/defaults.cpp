// BaseProviderDefaults and CompletionProviderDefaults.
#include "python/custom/defaults.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/gc_slots.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/types/tools.h"

namespace nb = nanobind;

namespace travik::python::custom {

namespace {

// Builds the Python classes that hold provider defaults, each a thin wrapper around a C++ record.
// register_provider_defaults makes every class at module setup, and constructors and setters then
// pass Python arguments through the small converters here before storing them. The gc_visit and
// gc_clear overloads let the cycle collector see the hooks kept inside those records, because the
// C++ members are otherwise invisible to it. Other code moves a completion bag in and out by value
// through completion_defaults_arg and completion_defaults_to_py, so the Python object and the copy
// can diverge afterwards.
BaseDefaultsRecord base_arg(nb::handle value, const char* argument) {
  return bridge::arg_as<BaseDefaultsRecord>(value, argument);
}

// The constructors' `base` and `tools`: None leaves the bag or the list empty.
BaseDefaultsRecord base_or_empty(nb::handle value, const char* argument) {
  return value.is_none() ? BaseDefaultsRecord{} : base_arg(value, argument);
}
// Omitted tools and an explicit None both give an empty vector; there is no separate unset state,
// and the repr then shows tools_len=0.
std::vector<llm::ToolDefinition> tools_or_empty(nb::handle value, const char* argument) {
  return value.is_none() ? std::vector<llm::ToolDefinition>{} : tools_arg(value, argument);
}

// The first line up to `--` follows CPython's text signature form, which inspect and help() read,
// so it has to be kept in step by hand with the arguments declared in the registration below.
const char* const kBaseDoc =
    "BaseProviderDefaults(before_request=None)\n--\n\nUniversal provider defaults applicable to any provider "
    "role.\n\nPhase A carries only the JSON-level ``before_request`` hook --- a\ncoroutine that receives the native "
    "method name (e.g. ``\"complete\"`` /\n``\"text_to_speech\"``) and a mutable ``dict`` view of the request and\n"
    "may mutate it in place before downstream typed processing.\n\nExample:\n    >>> async def stamp(method, "
    "body):\n    ...     body[\"trace_id\"] = \"abc\"\n    >>> base = BaseProviderDefaults(before_request=stamp)";

const char* const kCompletionDoc =
    "CompletionProviderDefaults(base=None, system_prompt=None, tools=None, response_format=None, "
    "before_completion=None)\n--\n\nCompletion-role defaults. Carries the universal ``base`` bag plus\n"
    "completion-specific fields: ``system_prompt``, default ``tools``,\ndefault ``response_format``, and the typed "
    "``before_completion``\nhook.\n\nAll fields are read/write so Python users can tweak them after\n"
    "construction.\n\nExample:\n    >>> async def add_user(req):\n    ...     req[\"metadata\"][\"origin\"] = "
    "\"travik-py\"\n    >>> defaults = CompletionProviderDefaults(\n    ...     system_prompt=\"be terse\",\n    ..."
    "     tools=[my_tool],\n    ...     response_format={\"type\": \"json_object\"},\n    ...     "
    "before_completion=add_user,\n    ... )";

// The bags are meant for subclassing, so not final; their setters name the value `value`.
void register_base_defaults(nb::module_& m) {
  using R = BaseDefaultsRecord;
  bridge::RecordClass<PyBaseProviderDefaults> cls(m, "BaseProviderDefaults", kBaseDoc, bridge::Subclassable{},
                                                  nb::type_slots(bridge::gc_slots<&PyBaseProviderDefaults::record>()));
  cls.init<&R::before_request>(nb::arg("before_request").none() = nb::none());
  cls.field_rw<&R::before_request>("before_request", "The configured ``before_request`` hook, if any.");
  // Reports only whether a hook is held and does not run the hook's own repr, which could lead
  // back to this bag. fmt writes booleans in lower case, so a configured hook reads
  // BaseProviderDefaults(has_before_request=true).
  cls.repr([](const R& r) {
    return fmt::format("BaseProviderDefaults(has_before_request={})", r.before_request.is_valid());
  });
}

void register_completion_defaults(nb::module_& m) {
  using R = CompletionDefaultsRecord;
  bridge::RecordClass<PyCompletionProviderDefaults> cls(
      m, "CompletionProviderDefaults", kCompletionDoc, bridge::Subclassable{},
      nb::type_slots(bridge::gc_slots<&PyCompletionProviderDefaults::record>()));
  // Fields and nb::arg names pair up by position, so both lists must keep the same order or a
  // keyword would fill the wrong field. Converted routes base and tools through the helpers that
  // accept None.
  cls.init<bridge::Converted<&R::base, &base_or_empty>{}, &R::system_prompt,
           bridge::Converted<&R::tools, &tools_or_empty>{}, &R::response_format, &R::before_completion>(
      nb::arg("base").none() = nb::none(), nb::arg("system_prompt").none() = nb::none(),
      nb::arg("tools").none() = nb::none(), nb::arg("response_format").none() = nb::none(),
      nb::arg("before_completion").none() = nb::none());
  // The tools setter calls tools_arg directly, without the constructor's None shortcut. The new
  // vector is complete before it is assigned, so a conversion that throws leaves the previous
  // tools in place.
  cls.field_rw<&R::base>("base", "The universal base defaults bag.")
      .field_rw<&R::system_prompt>("system_prompt", "Default system prompt, if set.")
      .property(
          "tools", [](const R& r) -> nb::object { return bridge::to_py(r.tools); },
          [](R& r, nb::handle value, const char* name) { r.tools = tools_arg(value, name); },
          "Default tool definitions.")
      .field_rw<&R::response_format>("response_format", "Default response-format dict, if set.")
      .field_rw<&R::before_completion>("before_completion",
                                       "Typed completion-level ``before_completion`` hook, if set.");
  // The prompt text is left out and only its presence shown: an empty string still counts as set,
  // since has_value tests the optional and not the length. The base bag's hook is not reflected
  // here.
  cls.repr([](const R& r) {
    return fmt::format(
        "CompletionProviderDefaults(has_system_prompt={}, tools_len={}, has_response_format={}, "
        "has_before_completion={})",
        r.system_prompt.has_value(), r.tools.size(), r.response_format.is_valid(), r.before_completion.is_valid());
  });
}

void register_embedding_defaults(nb::module_& m) {
  bridge::RecordClass<PyEmbeddingProviderDefaults> cls(
      m, "EmbeddingProviderDefaults",
      "EmbeddingProviderDefaults(base=None)\n--\n\nEmbedding-role defaults. Currently only carries the universal "
      "``base``\nbag (V1 has no embedding-specific hook).",
      bridge::Subclassable{}, nb::type_slots(bridge::gc_slots<&PyEmbeddingProviderDefaults::record>()));
  // This record is itself the base bag and has no `base` member to point at, so the constructor is
  // written by hand instead of through init.
  cls.def(
      "__init__",
      [](PyEmbeddingProviderDefaults* self, nb::handle base) {
        // nanobind passes __init__ uninitialized storage, so the object must be created with
        // placement new; assigning to *self would use a record that does not exist yet.
        new (self) PyEmbeddingProviderDefaults{base.is_none() ? BaseDefaultsRecord{} : base_arg(base, "base")};
      },
      nb::arg("base").none() = nb::none());
  // Setting `base` replaces the entire record, and it goes to base_arg, so the None handling of
  // the constructor does not apply.
  cls.property(
      "base", [](const BaseDefaultsRecord& r) { return bridge::to_py(r); },
      [](BaseDefaultsRecord& r, nb::handle value, const char* name) { r = base_arg(value, name); });
  // The text is constant and stays the same whether or not the base bag holds a hook.
  cls.repr([](const BaseDefaultsRecord&) { return "EmbeddingProviderDefaults()"; });
}

// The nine media roles share one shape; `Tag` only makes each its own C++ (and so Python) type.
template <int Tag>
struct PyRoleDefaults {
  RoleDefaultsRecord record;
};

template <int Tag>
void register_role_defaults(nb::module_& m, const char* name, const char* doc) {
  using R = RoleDefaultsRecord;
  bridge::RecordClass<PyRoleDefaults<Tag>> cls(m, name, doc, bridge::Subclassable{},
                                               nb::type_slots(bridge::gc_slots<&PyRoleDefaults<Tag>::record>()));
  // The `template` keyword is required because the type of cls depends on Tag; without it the `<`
  // would parse as a comparison.
  cls.template init<bridge::Converted<&R::base, &base_or_empty>{}, &R::before>(nb::arg("base").none() = nb::none(),
                                                                               nb::arg("before").none() = nb::none());
  cls.template field_rw<&R::base>("base").template field_rw<&R::before>("before");
  // The lambda outlives this call, so it owns a string copy of the name instead of relying on the
  // caller's pointer. Tag 5 without a hook prints VideoProviderDefaults(has_before=false).
  std::string class_name = name;
  cls.repr([class_name](const R& r) { return fmt::format("{}(has_before={})", class_name, r.before.is_valid()); });
}

}  // namespace

// The result must be returned as it is: under CPython's traverse protocol a nonzero value from
// visit has to reach the collector.
int gc_visit(const BaseDefaultsRecord& record, visitproc visit, void* arg) {
  return bridge::gc_visit_members(visit, arg, record.before_request);
}

void gc_clear(BaseDefaultsRecord& record) { bridge::gc_clear_members(record.before_request); }

// The nested base goes through its own overload. system_prompt and tools are C++ values, not
// Python objects, so they are not listed. A new nb::object field must be added both here and in
// gc_clear, or a cycle through it could not be collected.
int gc_visit(const CompletionDefaultsRecord& record, visitproc visit, void* arg) {
  return bridge::gc_visit_members(visit, arg, record.base, record.response_format, record.before_completion);
}

// Drops the same members that gc_visit reports; releasing them is what breaks a cycle such as bag
// to hook to closure to bag.
void gc_clear(CompletionDefaultsRecord& record) {
  bridge::gc_clear_members(record.base, record.response_format, record.before_completion);
}

// One overload serves all the media role classes, since they differ only in Tag and share this
// record type.
int gc_visit(const RoleDefaultsRecord& record, visitproc visit, void* arg) {
  return bridge::gc_visit_members(visit, arg, record.base, record.before);
}

void gc_clear(RoleDefaultsRecord& record) { bridge::gc_clear_members(record.base, record.before); }

std::vector<llm::ToolDefinition> tools_arg(nb::handle value, const char* argument) {
  return bridge::arg_record_list<types::PyToolDefinition>(value, argument);
}

// Copies the record, so later assignments to the Python bag's fields do not reach the caller. The
// copy is shallow: hooks and response_format are still the same Python objects, and changing that
// dict in place shows on both sides.
CompletionDefaultsRecord completion_defaults_arg(nb::handle value, const char* argument) {
  return bridge::arg_instance<PyCompletionProviderDefaults>(value, argument).record;
}

// Each call creates a separate Python object, so setting a field on the result leaves `record` as
// it was.
nb::object completion_defaults_to_py(const CompletionDefaultsRecord& record) {
  return nb::cast(PyCompletionProviderDefaults{record});
}

void register_provider_defaults(nb::module_& m) {
  register_base_defaults(m);
  register_completion_defaults(m);
  register_embedding_defaults(m);
  // Every call needs its own tag, because nanobind ties one C++ type to one Python class; reusing
  // a number would make two names compete for the same type.
  register_role_defaults<0>(m, "AudioSpeechProviderDefaults",
                            "AudioSpeechProviderDefaults(base=None, before=None)\n--\n\n");
  register_role_defaults<1>(m, "AudioMusicProviderDefaults",
                            "AudioMusicProviderDefaults(base=None, before=None)\n--\n\n");
  register_role_defaults<2>(m, "VoiceCloningProviderDefaults",
                            "VoiceCloningProviderDefaults(base=None, before=None)\n--\n\n");
  register_role_defaults<3>(m, "ImageGenerationProviderDefaults",
                            "ImageGenerationProviderDefaults(base=None, before=None)\n--\n\n");
  register_role_defaults<4>(m, "ImageUpscaleProviderDefaults",
                            "ImageUpscaleProviderDefaults(base=None, before=None)\n--\n\n");
  register_role_defaults<5>(m, "VideoProviderDefaults", "VideoProviderDefaults(base=None, before=None)\n--\n\n");
  register_role_defaults<6>(m, "TranscriptionProviderDefaults",
                            "TranscriptionProviderDefaults(base=None, before=None)\n--\n\n");
  register_role_defaults<7>(m, "ThreeDProviderDefaults", "ThreeDProviderDefaults(base=None, before=None)\n--\n\n");
  register_role_defaults<8>(m, "BackgroundRemovalProviderDefaults",
                            "BackgroundRemovalProviderDefaults(base=None, before=None)\n--\n\n");
}

}  // namespace travik::python::custom
