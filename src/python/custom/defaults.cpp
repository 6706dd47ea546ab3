// BaseProviderDefaults and CompletionProviderDefaults.
#include "python/custom/defaults.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/families.h"
#include "python/types/tools.h"

namespace nb = nanobind;

namespace travik::python::custom {

namespace {

nb::object held(const nb::object& object) { return object.is_valid() ? object : nb::none(); }
nb::object hold(nb::handle value) { return value.is_none() ? nb::object() : nb::borrow(value); }

BaseDefaultsRecord base_arg(nb::handle value, const char* argument) {
  return bridge::arg_instance<PyBaseProviderDefaults>(value, argument).record;
}

template <class Py, class Read, class Write>
void def_field(nb::class_<Py>& cls, const char* name, Read read, Write write, const char* doc) {
  bridge::def_property(
      cls, name, [read](nb::handle self) -> nb::object { return read(bridge::self_instance<Py>(self).record); },
      [write](nb::handle self, nb::handle value) { write(bridge::self_instance<Py>(self).record, value); }, doc);
}

nb::object base_to_py(const BaseDefaultsRecord& record) {
  nb::object object = nb::inst_alloc(nb::type<PyBaseProviderDefaults>());
  new (nb::inst_ptr<PyBaseProviderDefaults>(object)) PyBaseProviderDefaults{record};
  nb::inst_mark_ready(object);
  return object;
}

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

void register_base_defaults(nb::module_& m) {
  nb::class_<PyBaseProviderDefaults> cls(m, "BaseProviderDefaults", kBaseDoc);
  cls.def(
      "__init__",
      [](PyBaseProviderDefaults* self, nb::handle before_request) {
        new (self) PyBaseProviderDefaults{{hold(before_request)}};
      },
      nb::arg("before_request").none() = nb::none());
  def_field(
      cls, "before_request", [](const BaseDefaultsRecord& r) { return held(r.before_request); },
      [](BaseDefaultsRecord& r, nb::handle value) { r.before_request = hold(value); },
      "The configured ``before_request`` hook, if any.");
  cls.def("__repr__", [](nb::handle self) {
    return fmt::format("BaseProviderDefaults(has_before_request={})",
                       bridge::self_instance<PyBaseProviderDefaults>(self).record.before_request.is_valid());
  });
  bridge::finish_class(cls);
}

void register_completion_defaults(nb::module_& m) {
  using R = CompletionDefaultsRecord;
  nb::class_<PyCompletionProviderDefaults> cls(m, "CompletionProviderDefaults", kCompletionDoc);
  cls.def(
      "__init__",
      [](PyCompletionProviderDefaults* self, nb::handle base, nb::handle system_prompt, nb::handle tools,
         nb::handle response_format, nb::handle before_completion) {
        R record;
        if (!base.is_none()) record.base = base_arg(base, "base");
        record.system_prompt = bridge::arg_opt_str(system_prompt, "system_prompt");
        if (!tools.is_none()) record.tools = tools_arg(tools, "tools");
        record.response_format = hold(response_format);
        record.before_completion = hold(before_completion);
        new (self) PyCompletionProviderDefaults{std::move(record)};
      },
      nb::arg("base").none() = nb::none(), nb::arg("system_prompt").none() = nb::none(),
      nb::arg("tools").none() = nb::none(), nb::arg("response_format").none() = nb::none(),
      nb::arg("before_completion").none() = nb::none());
  def_field(
      cls, "base", [](const R& r) { return base_to_py(r.base); },
      [](R& r, nb::handle value) { r.base = base_arg(value, "value"); }, "The universal base defaults bag.");
  def_field(
      cls, "system_prompt",
      [](const R& r) -> nb::object {
        return r.system_prompt ? nb::object(nb::str(r.system_prompt->data(), r.system_prompt->size())) : nb::none();
      },
      [](R& r, nb::handle value) { r.system_prompt = bridge::arg_opt_str(value, "value"); },
      "Default system prompt, if set.");
  def_field(
      cls, "tools",
      [](const R& r) -> nb::object {
        nb::list tools;
        for (const llm::ToolDefinition& tool : r.tools) tools.append(nb::cast(types::PyToolDefinition{tool}));
        return tools;
      },
      [](R& r, nb::handle value) { r.tools = tools_arg(value, "value"); }, "Default tool definitions.");
  def_field(
      cls, "response_format", [](const R& r) { return held(r.response_format); },
      [](R& r, nb::handle value) { r.response_format = hold(value); }, "Default response-format dict, if set.");
  def_field(
      cls, "before_completion", [](const R& r) { return held(r.before_completion); },
      [](R& r, nb::handle value) { r.before_completion = hold(value); },
      "Typed completion-level ``before_completion`` hook, if set.");
  cls.def("__repr__", [](nb::handle self) {
    const R& r = bridge::self_instance<PyCompletionProviderDefaults>(self).record;
    return fmt::format(
        "CompletionProviderDefaults(has_system_prompt={}, tools_len={}, has_response_format={}, "
        "has_before_completion={})",
        r.system_prompt.has_value(), r.tools.size(), r.response_format.is_valid(), r.before_completion.is_valid());
  });
  bridge::finish_class(cls);
}

void register_embedding_defaults(nb::module_& m) {
  nb::class_<PyEmbeddingProviderDefaults> cls(
      m, "EmbeddingProviderDefaults",
      "EmbeddingProviderDefaults(base=None)\n--\n\nEmbedding-role defaults. Currently only carries the universal "
      "``base``\nbag (V1 has no embedding-specific hook).");
  cls.def(
      "__init__",
      [](PyEmbeddingProviderDefaults* self, nb::handle base) {
        new (self) PyEmbeddingProviderDefaults{base.is_none() ? BaseDefaultsRecord{} : base_arg(base, "base")};
      },
      nb::arg("base").none() = nb::none());
  def_field(
      cls, "base", [](const BaseDefaultsRecord& r) { return base_to_py(r); },
      [](BaseDefaultsRecord& r, nb::handle value) { r = base_arg(value, "value"); }, nullptr);
  cls.def("__repr__", [](nb::handle self) {
    bridge::self_instance<PyEmbeddingProviderDefaults>(self);
    return "EmbeddingProviderDefaults()";
  });
  bridge::finish_class(cls);
}

// The nine media roles share one shape; `Tag` only makes each its own C++ (and so Python) type.
template <int Tag>
struct PyRoleDefaults {
  RoleDefaultsRecord record;
};

template <int Tag>
void register_role_defaults(nb::module_& m, const char* name, const char* doc) {
  using Py = PyRoleDefaults<Tag>;
  nb::class_<Py> cls(m, name, doc);
  cls.def(
      "__init__",
      [](Py* self, nb::handle base, nb::handle before) {
        RoleDefaultsRecord record;
        if (!base.is_none()) record.base = base_arg(base, "base");
        record.before = hold(before);
        new (self) Py{std::move(record)};
      },
      nb::arg("base").none() = nb::none(), nb::arg("before").none() = nb::none());
  def_field(
      cls, "base", [](const RoleDefaultsRecord& r) { return base_to_py(r.base); },
      [](RoleDefaultsRecord& r, nb::handle value) { r.base = base_arg(value, "value"); }, nullptr);
  def_field(
      cls, "before", [](const RoleDefaultsRecord& r) { return held(r.before); },
      [](RoleDefaultsRecord& r, nb::handle value) { r.before = hold(value); }, nullptr);
  std::string class_name = name;
  cls.def("__repr__", [class_name](nb::handle self) {
    return fmt::format("{}(has_before={})", class_name, bridge::self_instance<Py>(self).record.before.is_valid());
  });
  bridge::finish_class(cls);
}

}  // namespace

std::vector<llm::ToolDefinition> tools_arg(nb::handle value, const char* argument) {
  std::vector<llm::ToolDefinition> tools;
  for (const types::PyToolDefinition* tool : bridge::arg_instance_list<types::PyToolDefinition>(value, argument)) {
    tools.push_back(tool->record);
  }
  return tools;
}

CompletionDefaultsRecord completion_defaults_arg(nb::handle value, const char* argument) {
  return bridge::arg_instance<PyCompletionProviderDefaults>(value, argument).record;
}

nb::object completion_defaults_to_py(const CompletionDefaultsRecord& record) {
  nb::object object = nb::inst_alloc(nb::type<PyCompletionProviderDefaults>());
  new (nb::inst_ptr<PyCompletionProviderDefaults>(object)) PyCompletionProviderDefaults{record};
  nb::inst_mark_ready(object);
  return object;
}

void register_provider_defaults(nb::module_& m) {
  register_base_defaults(m);
  register_completion_defaults(m);
  register_embedding_defaults(m);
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
