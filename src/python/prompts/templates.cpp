// Python classes TemplateRole and PromptTemplate.
#include "python/prompts/templates.h"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <array>

#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::prompts {

namespace {

using travik::prompts::TemplateRole;

// Defines the Python role enum and the template class, plus the helpers that the registry bindings
// share. A constructor call turns None into default values, fills the record and then extracts its
// variable names. Rendering goes from keyword arguments through render_values into a string map,
// then to the C++ render, and rendered_message turns the outcome into a ChatMessage or a
// PromptError. These steps touch Python objects and need the interpreter lock.
struct PyTemplateRole {
  TemplateRole value;
};

constexpr std::array<const char*, 3> kRoleMembers = {"System", "User", "Assistant"};

// One object per member, made on first use: the class attributes and every `role` getter hand out the same
// one. Made lazily, so an import that never reads a role makes none.
using RoleClass = bridge::EnumClass<&PyTemplateRole::value>;

// With a single object per role, identity tests such as `t.role is TemplateRole.User` hold.
nb::object role_member(TemplateRole role) { return RoleClass::member(role); }

const char* const kTemplateRoleDoc =
    "The role for a prompt template.\n\n"
    "It maps to the chat role of the message produced when the template is rendered.";

const char* const kPromptTemplateDoc =
    "PromptTemplate(template, *, role=None, name=None, description=None, version=None)\n--\n\n"
    "A reusable prompt template with double-brace variable placeholders.\n\n"
    "Templates are rendered by replacing the ``{{variable}}`` placeholders with the provided keyword\n"
    "arguments.\n\n"
    "Example:\n\n"
    "    t = PromptTemplate(\"Hello {{name}}!\", role=TemplateRole.User)\n"
    "    msg = t.render(name=\"Alice\")\n"
    "    print(msg.content)  # \"Hello Alice!\"";

const char* const kRenderDoc =
    "Render the template with the given keyword arguments.\n\n"
    "Returns a chat message with the rendered content and the template's role.\n\n"
    "Args:\n"
    "    **variables: The template variables, each a str.\n\n"
    "Raises:\n"
    "    PromptError: If a required variable is missing.";

// An omitted role arrives as None and becomes User. Any other value goes through arg_instance,
// which is given the argument's name for its error.
TemplateRole role_arg(nb::handle value, const char* argument) {
  if (value.is_none()) return TemplateRole::User;
  return bridge::arg_instance<PyTemplateRole>(value, argument).value;
}

// The name and version a template gets when its constructor is given none.
std::string name_arg(nb::handle value, const char* argument) {
  return bridge::arg_opt_str(value, argument).value_or("unnamed");
}
std::string version_arg(nb::handle value, const char* argument) {
  return bridge::arg_opt_str(value, argument).value_or("1.0");
}

void register_template_role(nb::module_& m) {
  // The members are values of this very class, so add_members comes after the class has been set
  // up and finished.
  RoleClass cls(m, "TemplateRole", kTemplateRoleDoc, kRoleMembers,
                {.receiver = bridge::EnumOptions::kTyped, .named_other = true, .members = bridge::EnumMembers::kLazy});
  cls.def_standard(bridge::EnumEquality::kIndexLenient);
  bridge::finish_class(cls);
  cls.add_members();
}

void register_prompt_template(nb::module_& m) {
  bridge::RecordClass<PyPromptTemplate> cls(m, "PromptTemplate", kPromptTemplateDoc);
  using R = travik::prompts::PromptTemplate;
  using bridge::Converted;
  // The callback runs once the fields are filled: `variables` is no constructor argument, and
  // without the refresh it would not reflect the template text. The member list and the nb::arg
  // list pair up by position. `description` has no converter, so it can stay None, while name and
  // version fall back to "unnamed" and "1.0".
  cls.init_then<&R::template_text, Converted<&R::role, &role_arg>{}, Converted<&R::name, &name_arg>{}, &R::description,
                Converted<&R::version, &version_arg>{}>(
      [](R& made) { made.refresh_variables(); }, nb::arg("template").none(), nb::kw_only(),
      nb::arg("role").none() = nb::none(), nb::arg("name").none() = nb::none(),
      nb::arg("description").none() = nb::none(), nb::arg("version").none() = nb::none());
  // Every attribute but `role` is bound directly to its field. The record stores a C++ enum there,
  // which role_member has to map to the shared Python object.
  cls.field<&R::template_text>("template", "The raw template string.")
      .getter(
          "role", [](const R& r) { return role_member(r.role); }, "The chat role.")
      .field<&R::name>("name", "The template name.")
      .field<&R::description>("description", "The optional description.")
      .field<&R::version>("version", "The version string.")
      .field<&R::variables>("variables", "The sorted list of variable names in this template.");
  // The variables are checked before rendering starts, so a value of the wrong type raises
  // TypeError even when another variable is missing.
  cls.method(
      "render",
      [](const R& made, nb::kwargs variables) { return rendered_message(made.render(render_values(variables))); },
      nb::sig("def render(self, **variables)"), kRenderDoc);
  // The role text comes from template_role_name, not from the Python member names in kRoleMembers.
  cls.repr([](const R& t) {
    return "PromptTemplate(name='" + t.name + "', role='" + std::string(travik::prompts::template_role_name(t.role)) +
           "', version='" + t.version + "')";
  });
}

}  // namespace

std::map<std::string, std::string> render_values(nb::handle kwargs) {
  std::map<std::string, std::string> values;
  // A missing or None mapping counts as "no variables" and gives an empty map, not an error.
  if (!kwargs.is_valid() || kwargs.is_none()) return values;
  for (auto [key, value] : nb::borrow<nb::dict>(kwargs)) {
    std::string name = nb::cast<std::string>(nb::str(key));
    // Nothing is converted with str(): render(count=3) fails with a message that names `count` and
    // the type of its value. The first offending entry stops the loop.
    if (!PyUnicode_Check(value.ptr())) {
      // type_name_of is given the value's type object, not the value, hence the cast from Py_TYPE.
      std::string type_name = convert::type_name_of(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))));
      if (type_name == "<unknown>") type_name = "unknown";
      bridge::raise_type_error(fmt::format("variable '{}' must be a string, got {}", name, type_name));
    }
    values[name] = nb::cast<std::string>(value);
  }
  return values;
}

void raise_prompt_error(const travik::prompts::PromptError& error) {
  bridge::raise_family_error("PromptError", error.display());
}

nb::object rendered_message(travik::prompts::PromptResult<llm::ChatMessage> rendered) {
  // Raising does not return, so the value below is present. Both `render` methods end here and
  // share the same error path.
  if (!rendered) raise_prompt_error(rendered.error());
  return nb::cast(types::PyChatMessage{std::move(*rendered)});
}

// The role class comes first because PromptTemplate takes and returns its members.
void register_prompt_templates(nb::module_& m) {
  register_template_role(m);
  register_prompt_template(m);
}

}  // namespace travik::python::prompts
