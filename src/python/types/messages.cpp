// Python classes of chat messages: Role (four role names) and ChatMessage.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "python/bridge/args.h"
#include "python/bridge/binding_error.h"
#include "python/bridge/errors.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/types/messages.h"
#include "python/types/content.h"
#include "python/types/tools.h"

namespace nb = nanobind;

namespace travik::python::types {

using bridge::arg_str;

namespace {

// The lookup gives an empty optional for a name it does not know, and the dereference after the
// check relies on raise_binding_error never returning. The constructor is the one caller: the
// static factories name their llm::Role directly and so cannot fail here.
llm::Role role_arg(const std::string& text) {
  auto role = llm::role_from_name(text);
  if (!role) {
    bridge::raise_binding_error(bridge::BindingError::invalid_argument(
        fmt::format("unknown role: '{}' (expected system, user, assistant, or tool)", text)));
  }
  return *role;
}

// Shared body of the system, user, assistant and tool factories. They bind `content` with .none(),
// so a None gets as far as arg_str and is judged there under the name "content" instead of being
// turned away by nanobind's own argument matching.
PyChatMessage text_message(llm::Role role, nb::handle content) {
  return PyChatMessage{llm::ChatMessage::text(role, arg_str(content, "content"))};
}

// A user message of a text part followed by one media part.
PyChatMessage user_with(std::string text, llm::ContentPart media) {
  // No role is assigned, so these messages carry the role a default-constructed llm::ChatMessage
  // starts with. Every user_* media factory depends on that default being the user role.
  llm::ChatMessage message;
  // The order of the parts is the order of the message: text first, media second.
  message.content = llm::MessageContent::parts({llm::ContentPart::text(std::move(text)), std::move(media)});
  return PyChatMessage{std::move(message)};
}

// user_image_url and user_image_base64: the text, then the source argument, then the MIME type (optional for a
// URL), each converted in that order.
template <auto kMakeSource, auto kMediaTypeArg>
PyChatMessage user_image(nb::handle text, nb::handle source, const char* source_name, nb::handle media_type) {
  // Separate statements fix the conversion order. Written as arguments of one call, the
  // conversions could run in any order, and which of two bad arguments gets reported would be left
  // to the compiler.
  auto t = arg_str(text, "text");
  auto s = arg_str(source, source_name);
  // The converter is a template argument because it is what makes the MIME type optional or
  // required: arg_opt_str lets the URL form go without one, arg_str makes the base64 form demand a
  // string. The braces below accept either result.
  auto type = kMediaTypeArg(media_type, "media_type");
  return user_with(std::move(t), llm::ContentPart::image({kMakeSource(std::move(s)), std::move(type)}));
}

// user_audio, user_video and their base64 forms: the text, the URL or the data, then the MIME type.
template <auto kMakePart>
PyChatMessage user_media_url(nb::handle text, nb::handle url) {
  auto t = arg_str(text, "text");
  auto u = arg_str(url, "url");
  // The second field is where user_media_base64 puts the MIME type; it stays empty here because
  // the URL form takes no such argument. The third field is empty in both forms.
  return user_with(std::move(t), kMakePart({llm::ImageSource::url(std::move(u)), {}, {}}));
}
// Differs from user_media_url in its source kind and in the MIME type, which goes through arg_str
// and is therefore required. kMakePart selects audio or video, so one body serves both.
template <auto kMakePart>
PyChatMessage user_media_base64(nb::handle text, nb::handle data, nb::handle media_type) {
  auto t = arg_str(text, "text");
  auto d = arg_str(data, "data");
  auto type = arg_str(media_type, "media_type");
  return user_with(std::move(t), kMakePart({llm::ImageSource::base64(std::move(d)), std::move(type), {}}));
}

// CPython cuts a type's docstring at the `--` line and serves the part before it as
// __text_signature__. The class name must therefore come first, and the defaults written here have
// to be kept in step by hand with the nb::arg defaults of `__init__`.
const char* const kChatMessageDoc =
    "ChatMessage(role=\"user\", content=None, parts=None)\n--\n\n"
    "A single message in a chat conversation.\n\n"
    "Examples:\n"
    "    ChatMessage(content=\"Hello\")\n"
    "    ChatMessage(role=\"system\", content=\"You are terse.\")\n"
    "    ChatMessage.user(\"What is 2 + 2?\")";

// The constants are plain Python strings, not enum members, so role=Role.USER and role="user"
// reach the ChatMessage constructor as the same value and take the same path through role_arg.
void register_role(nb::module_& m) {
  // A namespace of four strings: no constructor, no instances.
  struct PyRole {};
  nb::class_<PyRole> cls(m, "Role", nb::is_final(),
                         "Role constants for chat messages.\n\n"
                         "Examples:\n"
                         "    ChatMessage(role=Role.USER, content=\"Hi\")\n"
                         "    ChatMessage(role=Role.SYSTEM, content=\"Be brief.\")");
  // Each string has to be a name that llm::role_from_name knows; otherwise passing the constant as
  // a role would end in role_arg's "unknown role" error.
  cls.attr("SYSTEM") = nb::str("system");
  cls.attr("USER") = nb::str("user");
  cls.attr("ASSISTANT") = nb::str("assistant");
  cls.attr("TOOL") = nb::str("tool");
  bridge::finish_class(cls);
}

// Binds the constructor, the static factories, tool_result_view and the getters. No setter is
// defined here: a message gets its values when it is built.
void register_chat_message(nb::module_& m) {
  using R = llm::ChatMessage;
  // Bound as nanobind properties: the getters refuse a None receiver as such.
  using Cls = bridge::RecordClass<PyChatMessage, bridge::NoneReceiver::kRefused>;
  Cls cls(m, "ChatMessage", kChatMessageDoc);
  cls.def(
         "__init__",
         [](PyChatMessage* self, nb::handle role, nb::handle content, nb::handle parts) {
           // Every argument is converted before the role is parsed: a bad `parts` is reported before a bad role.
           std::string role_text = arg_str(role, "role");
           // Converted even when `parts` is given, so a bad `content` still raises. A valid one is
           // then dropped, because `parts` wins below: content="a" with two parts yields a message
           // of just those two parts.
           auto text = bridge::arg_opt_str(content, "content");
           std::optional<std::vector<llm::ContentPart>> part_list;
           // Only None counts as "not given". The choice below tests whether the optional is set,
           // not whether the vector has elements, so an empty vector still selects parts content
           // over text.
           if (!parts.is_none()) part_list = parts_from_py(parts, "parts");
           llm::ChatMessage message;
           message.role = role_arg(role_text);
           // With neither argument the message gets empty text, so ChatMessage() is a user message
           // whose content is "".
           message.content = part_list ? llm::MessageContent::parts(std::move(*part_list))
                                       : llm::MessageContent::text(text.value_or(std::string()));
           // `self` is raw storage until this placement new. Building it last means that an
           // exception from any conversion above leaves no half-made record behind that would need
           // destroying.
           new (self) PyChatMessage{std::move(message)};
         },
         nb::arg("role").none() = nb::str("user"), nb::arg("content").none() = nb::none(),
         nb::arg("parts").none() = nb::none())
      .def_static(
          "system", [](nb::handle content) { return text_message(llm::Role::System, content); },
          nb::arg("content").none(), nb::sig("def system(content)"), "Create a system message.")
      .def_static(
          "user", [](nb::handle content) { return text_message(llm::Role::User, content); }, nb::arg("content").none(),
          nb::sig("def user(content)"), "Create a user message.")
      .def_static(
          "assistant", [](nb::handle content) { return text_message(llm::Role::Assistant, content); },
          nb::arg("content").none(), nb::sig("def assistant(content)"), "Create an assistant message.")
      .def_static(
          "tool", [](nb::handle content) { return text_message(llm::Role::Tool, content); }, nb::arg("content").none(),
          nb::sig("def tool(content)"), "Create a tool result message.")
      .def_static(
          "user_image_url",
          [](nb::handle text, nb::handle url, nb::handle media_type) {
            // arg_opt_str matches the media_type=None default in the binding below; switching to
            // arg_str would make that default fail its own conversion if None is not a string to
            // it.
            return user_image<llm::ImageSource::url, bridge::arg_opt_str>(text, url, "url", media_type);
          },
          nb::kw_only(), nb::arg("text").none(), nb::arg("url").none(), nb::arg("media_type").none() = nb::none(),
          nb::sig("def user_image_url(*, text, url, media_type=None)"),
          "Create a user message with text and an image URL.")
      .def_static(
          "user_image_base64",
          [](nb::handle text, nb::handle data, nb::handle media_type) {
            // Passing "data" as the source name makes errors name the keyword the Python caller
            // used, while the template body is the same as for a URL.
            return user_image<llm::ImageSource::base64, bridge::arg_str>(text, data, "data", media_type);
          },
          nb::kw_only(), nb::arg("text").none(), nb::arg("data").none(), nb::arg("media_type").none(),
          nb::sig("def user_image_base64(*, text, data, media_type)"),
          "Create a user message with text and a base64-encoded image.")
      .def_static("user_audio", &user_media_url<&llm::ContentPart::audio>, nb::kw_only(), nb::arg("text").none(),
                  nb::arg("url").none(), nb::sig("def user_audio(*, text, url)"),
                  "Create a user message with text and an audio URL.")
      .def_static("user_audio_base64", &user_media_base64<&llm::ContentPart::audio>, nb::kw_only(),
                  nb::arg("text").none(), nb::arg("data").none(), nb::arg("media_type").none(),
                  nb::sig("def user_audio_base64(*, text, data, media_type)"),
                  "Create a user message with text and base64-encoded audio.")
      .def_static("user_video", &user_media_url<&llm::ContentPart::video>, nb::kw_only(), nb::arg("text").none(),
                  nb::arg("url").none(), nb::sig("def user_video(*, text, url)"),
                  "Create a user message with text and a video URL.")
      .def_static("user_video_base64", &user_media_base64<&llm::ContentPart::video>, nb::kw_only(),
                  nb::arg("text").none(), nb::arg("data").none(), nb::arg("media_type").none(),
                  nb::sig("def user_video_base64(*, text, data, media_type)"),
                  "Create a user message with text and base64-encoded video.")
      .def_static(
          "user_parts",
          [](nb::handle parts) {
            // As in user_with, the role is left at the record's default.
            llm::ChatMessage message;
            message.content = llm::MessageContent::parts(parts_from_py(parts, "parts"));
            return PyChatMessage{std::move(message)};
          },
          nb::kw_only(), nb::arg("parts").none(), nb::sig("def user_parts(*, parts)"),
          "Create a user message from a list of ContentPart objects.")
      .def_static(
          "tool_result_parts",
          [](nb::handle call_id, nb::handle name, nb::handle parts) {
            // The fields are converted as they are assigned, so call_id is reported before name
            // and name before parts. The payload goes into `content` as parts and `tool_result`
            // stays untouched.
            llm::ChatMessage message;
            message.role = llm::Role::Tool;
            message.tool_call_id = arg_str(call_id, "call_id");
            message.name = arg_str(name, "name");
            message.content = llm::MessageContent::parts(parts_from_py(parts, "parts"));
            return PyChatMessage{std::move(message)};
          },
          nb::kw_only(), nb::arg("call_id").none(), nb::arg("name").none(), nb::arg("parts").none(),
          nb::sig("def tool_result_parts(*, call_id, name, parts)"),
          "Create a tool result message whose payload is a list of multimodal content parts (text, image,\n"
          "audio, video, file); useful for tools that return images.\n\n"
          "Args:\n"
          "    call_id: the id of the tool call this message answers.\n"
          "    name: the function name of that call.\n"
          "    parts: the result as a list of ContentPart objects.");
  cls.method(
      "tool_result_view",
      [](const R& message) -> nb::object {
        auto view = message.tool_result_view();
        if (!view) return nb::none();
        nb::object data = bridge::to_py(view->data);
        // Callers unpack this by position: data first, override second.
        return nb::make_tuple(data, bridge::to_py(view->llm_override));
      },
      "Snapshot the tool-result payload, whether it lives in ``tool_result`` or in the text content.\n\n"
      "Returns ``None`` for a message whose role is not tool; otherwise ``(data, llm_override)``, with\n"
      "``data`` always a parsed Python value and ``llm_override`` an ``LlmPayload`` or ``None``.");
  // The role is computed because the record holds an enum and Python gets its name. The members
  // bound with `field` below need no such step.
  cls.getter(
         "role", [](const R& r) { return std::string(llm::role_name(r.role)); }, "Get the role as a string.")
      .getter(
          "content", [](const R& r) { return bridge::to_py(r.content.text_value()); },
          "Get the message content as a string.")
      .field<&R::tool_call_id>("tool_call_id",
                               "The tool-call id this message responds to; ``None`` unless set on a tool message.")
      .field<&R::name>("name",
                       "The tool name this message responds to (set on tool messages by some providers); "
                       "``None`` unless set\non a tool message.")
      .field<&R::tool_result>(
          "tool_result",
          "The structured tool-result payload of a tool returning a non-string value or carrying an\n"
          "``llm_override``; ``None`` unless set on a tool message. Plain-string results live in ``content``.")
      .repr([](const R& message) {
        // A null pointer means the content has no plain text value; the repr then shows
        // content='', the same as for a message with empty text.
        const auto* text = message.content.text_value();
        return fmt::format("ChatMessage(role='{}', content='{}')", llm::role_name(message.role),
                           text ? *text : std::string());
      });
}

}  // namespace

std::vector<llm::ChatMessage> messages_from_py(nb::handle sequence, const char* argument) {
  return bridge::arg_record_list<PyChatMessage>(sequence, argument);
}

namespace {

// A new list of new ChatMessage objects, each made by `place(memory, index)`.
template <class Place>
nb::list new_message_list(std::size_t size, Place place) {
  // PyList_New returns a new reference, hence steal, and a list whose slots are all null. Such a
  // list must not reach Python code before the loop has filled it.
  nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(size)));
  // On failure CPython has already set the error, and nb::python_error picks it up from there.
  if (!list.is_valid()) throw nb::python_error();
  // The lookup needs ChatMessage to be registered already, so register_chat_message has to run
  // before any conversion to Python.
  nb::handle type = nb::type<PyChatMessage>();
  for (std::size_t i = 0; i < size; ++i) {
    // Each record is put straight into its object.
    nb::object object = nb::inst_alloc(type);
    // inst_alloc hands out uninitialised memory, so `place` must construct a record in it, not
    // assign to one. If it throws, the object is dropped while not yet marked ready and no
    // destructor runs on the raw memory.
    place(nb::inst_ptr<PyChatMessage>(object), i);
    // From here on nanobind treats the record as constructed and destroys it together with the
    // object.
    nb::inst_mark_ready(object);
    // The macro takes over the reference, which is why the object is released, and it does not
    // drop an earlier item, which is right only because the slot is still null.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object.release().ptr());
  }
  return list;
}

}  // namespace

nb::list messages_to_py(const std::vector<llm::ChatMessage>& messages) {
  return new_message_list(messages.size(),
                          [&](PyChatMessage* memory, std::size_t i) { new (memory) PyChatMessage{messages[i]}; });
}

nb::list messages_to_py(std::vector<llm::ChatMessage>&& messages) {
  // Only the elements are moved from. The caller's vector keeps its size and holds moved-from
  // messages afterwards, so it should be discarded or refilled.
  return new_message_list(messages.size(), [&](PyChatMessage* memory, std::size_t i) {
    new (memory) PyChatMessage{std::move(messages[i])};
  });
}

// The two calls do not depend on each other: ChatMessage's default role is a string of its own,
// not Role.USER.
void register_messages(nb::module_& m) {
  register_role(m);
  register_chat_message(m);
}

}  // namespace travik::python::types
