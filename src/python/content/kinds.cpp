// Python classes ContentKind (eleven singleton members, compared by member or by number) and
// ContentHandle (an immutable copy of a store's handle record).

#include <nanobind/nanobind.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "content/detect.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/content/content_objects.h"

namespace travik::python::content {
namespace {

namespace nb = nanobind;
namespace core_content = travik::content;
using llm::ContentKind;

constexpr std::size_t kKindCount = std::size(llm::kContentKindNames);
constexpr const char* kMemberNames[kKindCount] = {"Image",   "Audio", "Video", "Document", "ThreeDModel", "Cad",
                                                  "Archive", "Font",  "Code",  "Data",     "Other"};

using ContentKindClass = bridge::EnumClass<&PyContentKind::kind>;

const PyContentKind& kind_of(nb::handle self) { return bridge::self_instance<PyContentKind>(self); }

std::string_view wire_name(ContentKind kind) { return llm::content_kind_name(kind); }

const char* const kKindDoc =
    "What a piece of content is: image, audio, video, document, 3-D model, CAD, archive, font, code, data\n"
    "or other.\n\n"
    "Members are the class attributes ``ContentKind.Image`` ... ``ContentKind.Other``; each exists once,\n"
    "so ``is`` works. ``str()`` gives the wire name (\"three_d_model\"), ``int()`` the member's number.";

void register_kind(nb::module_& m) {
  ContentKindClass cls(m, "ContentKind", kKindDoc, kMemberNames);
  cls.def_static(
      "from_str",
      [](nb::handle value) -> nb::object {
        const std::string text = bridge::arg_str(value, "value");
        for (std::size_t i = 0; i < kKindCount; ++i)
          if (text == llm::kContentKindNames[i]) return kind_object(static_cast<ContentKind>(i));
        bridge::raise_binding_error(
            bridge::BindingError::invalid_argument(fmt::format("unknown content kind: '{}'", text)));
      },
      nb::arg("value").none(), nb::sig("def from_str(value)"),
      "The member whose wire name is exactly ``value`` (\"image\", \"three_d_model\", ...); ValueError otherwise.");
  cls.def_static(
      "from_mime", [](nb::handle mime) { return kind_object(core_content::from_mime(bridge::arg_str(mime, "mime"))); },
      nb::arg("mime").none(), nb::sig("def from_mime(mime)"),
      "The kind a MIME type names (case-insensitive); ``Other`` for types it does not recognise.");
  cls.def_static(
      "from_extension",
      [](nb::handle ext) { return kind_object(core_content::from_extension(bridge::arg_str(ext, "ext"))); },
      nb::arg("ext").none(), nb::sig("def from_extension(ext)"),
      "The kind a file extension (without its dot, case-insensitive) names; ``Other`` when unknown.");
  cls.def_prop_ro(
      "name_str", [](nb::handle self) { return bridge::py_str(wire_name(kind_of(self).kind)); },
      "The wire name, such as \"image\" or \"three_d_model\".");
  cls.def("__str__", [](nb::handle self) { return bridge::py_str(wire_name(kind_of(self).kind)); });
  cls.def_repr(llm::kContentKindNames).def_int().def_equality(bridge::EnumEquality::kIndexLenient).def_no_hash();
  cls.add_members({"_members"});
  nb::list all;
  for (std::size_t i = 0; i < kKindCount; ++i) all.append(kind_object(static_cast<ContentKind>(i)));
  cls.attr("_members") = nb::tuple(all);
  bridge::finish_class(cls);
}

const PyContentHandle& handle_of(nb::handle self) { return bridge::self_instance<PyContentHandle>(self); }

nb::object opt_str(const std::optional<std::string>& value) {
  return value ? nb::object(bridge::py_str(*value)) : nb::none();
}

const char* const kHandleDoc =
    "ContentHandle(id, kind, *, mime_type=None, byte_size=None, display_name=None)\n--\n\n"
    "A reference to content kept in a ContentStore: the id the store issued, the content's kind, and its\n"
    "MIME type, size and display name when known. Immutable; compared and hashed by identity.";

void register_handle(nb::module_& m) {
  nb::class_<PyContentHandle> cls(m, "ContentHandle", kHandleDoc, nb::is_final());
  cls.def(
      "__init__",
      [](PyContentHandle* self, nb::handle id, nb::handle kind, nb::handle mime_type, nb::handle byte_size,
         nb::handle display_name) {
        llm::ContentHandle record;
        record.id = bridge::arg_str(id, "id");
        record.kind = bridge::arg_instance<PyContentKind>(kind, "kind").kind;
        record.mime_type = bridge::arg_opt_str(mime_type, "mime_type");
        record.byte_size = bridge::arg_opt_u64(byte_size, "byte_size");
        record.display_name = bridge::arg_opt_str(display_name, "display_name");
        new (self) PyContentHandle{std::move(record)};
      },
      nb::arg("id").none(), nb::arg("kind").none(), nb::kw_only(), nb::arg("mime_type").none() = nb::none(),
      nb::arg("byte_size").none() = nb::none(), nb::arg("display_name").none() = nb::none());
  cls.def_prop_ro(
      "id", [](nb::handle self) { return bridge::py_str(handle_of(self).record.id); },
      "The id the store issued; opaque to everything but the store.");
  cls.def_prop_ro(
      "kind", [](nb::handle self) { return kind_object(handle_of(self).record.kind); }, "What the content is.");
  cls.def_prop_ro(
      "mime_type", [](nb::handle self) { return opt_str(handle_of(self).record.mime_type); },
      "The MIME type, or None when unknown.");
  cls.def_prop_ro(
      "byte_size",
      [](nb::handle self) -> nb::object {
        const auto& size = handle_of(self).record.byte_size;
        return size ? nb::object(nb::int_(*size)) : nb::none();
      },
      "The size in bytes, or None when unknown.");
  cls.def_prop_ro(
      "display_name", [](nb::handle self) { return opt_str(handle_of(self).record.display_name); },
      "A human-readable name (such as the source file's name), or None.");
  cls.def("__repr__", [](nb::handle self) {
    const llm::ContentHandle& h = handle_of(self).record;
    return bridge::py_str(
        fmt::format("ContentHandle(id='{}', kind={}, mime_type={}, byte_size={}, display_name={})", h.id,
                    wire_name(h.kind), debug_optional(h.mime_type),
                    debug_optional(h.byte_size, [](std::uint64_t size) { return std::to_string(size); }),
                    debug_optional(h.display_name)));
  });
  bridge::finish_class(cls);
}

}  // namespace

nb::object kind_object(ContentKind kind) { return ContentKindClass::member(kind); }

nb::object handle_object(const llm::ContentHandle& handle) { return nb::cast(PyContentHandle{handle}); }

void register_kinds(nb::module_& m) {
  register_kind(m);
  register_handle(m);
}

}  // namespace travik::python::content
