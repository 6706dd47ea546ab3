// Python classes ContentKind (eleven singleton members, compared by member or by number) and
// ContentHandle (an immutable copy of a store's handle record).

#include <nanobind/nanobind.h>

#include <fmt/format.h>

#include "content/detect.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/bridge/record_class.h"
#include "python/bridge/typed_call.h"
#include "python/content/content_objects.h"

namespace travik::python::content {
namespace {

namespace nb = nanobind;
namespace core_content = travik::content;
using llm::ContentKind;

// Taken from the native name table, so the size follows the core list. A kind removed there makes
// the initializer below too long to compile, but an added one leaves a null last entry until its
// name is written here.
constexpr std::size_t kKindCount = std::size(llm::kContentKindNames);
// Python attribute names, matched to the native kinds by position: index 4, "ThreeDModel", belongs
// to the kind numbered 4. Keep the order of the native enum.
constexpr const char* kMemberNames[kKindCount] = {"Image",   "Audio", "Video", "Document", "ThreeDModel", "Cad",
                                                  "Archive", "Font",  "Code",  "Data",     "Other"};

using ContentKindClass = bridge::EnumClass<&PyContentKind::kind>;

// The reference points into the Python object, so it holds only while `self` is alive.
const PyContentKind& kind_of(nb::handle self) { return bridge::self_instance<PyContentKind>(self); }

std::string_view wire_name(ContentKind kind) { return llm::content_kind_name(kind); }

const char* const kKindDoc =
    "What a piece of content is: image, audio, video, document, 3-D model, CAD, archive, font, code, data\n"
    "or other.\n\n"
    "Members are the class attributes ``ContentKind.Image`` ... ``ContentKind.Other``; each exists once,\n"
    "so ``is`` works. ``str()`` gives the wire name (\"three_d_model\"), ``int()`` the member's number.";

void register_kind(nb::module_& m) {
  ContentKindClass cls(m, "ContentKind", kKindDoc, kMemberNames);
  bridge::def_function(
      cls, "from_str",
      [](std::string value) -> nb::object {
        // An unknown name is an error here, whereas from_mime and from_extension fall back to
        // Other. A known one goes through kind_object, so the caller gets the shared member and
        // `is` comparisons hold.
        if (auto kind = core_content::from_name(value)) return kind_object(*kind);
        bridge::raise_binding_error(
            bridge::BindingError::invalid_argument(fmt::format("unknown content kind: '{}'", value)));
      },
      nb::arg("value").none(), nb::sig("def from_str(value)"),
      "The member whose wire name is exactly ``value`` (\"image\", \"three_d_model\", ...); ValueError otherwise.");
  // The native lookup returns a plain kind, not an optional, so there is no failure branch: only
  // converting the argument can raise.
  bridge::def_function(
      cls, "from_mime", [](std::string mime) { return kind_object(core_content::from_mime(mime)); },
      nb::arg("mime").none(), nb::sig("def from_mime(mime)"),
      "The kind a MIME type names (case-insensitive); ``Other`` for types it does not recognise.");
  bridge::def_function(
      cls, "from_extension", [](std::string ext) { return kind_object(core_content::from_extension(ext)); },
      nb::arg("ext").none(), nb::sig("def from_extension(ext)"),
      "The kind a file extension (without its dot, case-insensitive) names; ``Other`` when unknown.");
  cls.def_prop_ro(
      "name_str", [](nb::handle self) { return bridge::py_str(wire_name(kind_of(self).kind)); },
      "The wire name, such as \"image\" or \"three_d_model\".");
  cls.def("__str__", [](nb::handle self) { return bridge::py_str(wire_name(kind_of(self).kind)); });
  // The repr is given the native wire names, not the attribute names in kMemberNames.
  cls.def_repr(llm::kContentKindNames).def_int().def_equality(bridge::EnumEquality::kIndexLenient).def_no_hash();
  // Must come before the loop below, since kind_object looks up members that have to exist by
  // then.
  cls.add_members({"_members"});
  nb::list all;
  // Relies on the native kinds being numbered from 0 without gaps: i = 0 appends Image and i = 10
  // appends Other, so a member's position in `_members` is its number.
  for (std::size_t i = 0; i < kKindCount; ++i) all.append(kind_object(static_cast<ContentKind>(i)));
  cls.attr("_members") = nb::tuple(all);
  bridge::finish_class(cls);
}

const char* const kHandleDoc =
    "ContentHandle(id, kind, *, mime_type=None, byte_size=None, display_name=None)\n--\n\n"
    "A reference to content kept in a ContentStore: the id the store issued, the content's kind, and its\n"
    "MIME type, size and display name when known. Immutable; compared and hashed by identity.";

void register_handle(nb::module_& m) {
  using H = llm::ContentHandle;
  // nanobind's own properties: their getters refuse a None receiver with nanobind's text.
  bridge::RecordClass<PyContentHandle, bridge::NoneReceiver::kRefused> cls(m, "ContentHandle", kHandleDoc);
  // `.none()` on `id` and `kind` lets None past nanobind's own check, leaving it to the
  // conversions; for `kind` that is kind_arg, which accepts only a ContentKind member. The three
  // keyword-only fields default to None, meaning unknown.
  cls.init<&H::id, bridge::Converted<&H::kind, &kind_arg>{}, &H::mime_type, &H::byte_size, &H::display_name>(
      nb::arg("id").none(), nb::arg("kind").none(), nb::kw_only(), nb::arg("mime_type").none() = nb::none(),
      nb::arg("byte_size").none() = nb::none(), nb::arg("display_name").none() = nb::none());
  // Fields are exposed for reading only. `kind` needs its own getter because the record stores the
  // native enum, which kind_object turns into the shared member.
  cls.field<&H::id>("id", "The id the store issued; opaque to everything but the store.")
      .getter(
          "kind", [](const H& h) { return kind_object(h.kind); }, "What the content is.")
      .field<&H::mime_type>("mime_type", "The MIME type, or None when unknown.")
      .field<&H::byte_size>("byte_size", "The size in bytes, or None when unknown.")
      .field<&H::display_name>("display_name", "A human-readable name (such as the source file's name), or None.");
  cls.repr([](const H& h) { return bridge::py_str(core_content::handle_debug_text(h)); });
}

}  // namespace

// Usable only after register_kind has added the members; it hands out an existing instance and
// makes none.
nb::object kind_object(ContentKind kind) { return ContentKindClass::member(kind); }

ContentKind kind_arg(nb::handle kind, const char* name) { return bridge::arg_instance<PyContentKind>(kind, name).kind; }

// Every call wraps a fresh copy, so two objects made from one record compare unequal in Python
// even though their ids match.
nb::object handle_object(const llm::ContentHandle& handle) { return nb::cast(PyContentHandle{handle}); }

// A handle's constructor and `kind` getter depend on the ContentKind class through kind_arg and
// kind_object, so the kinds are registered first.
void register_kinds(nb::module_& m) {
  register_kind(m);
  register_handle(m);
}

}  // namespace travik::python::content
