// Python ChatWindow: a conversation kept inside a token budget by estimate, evicting the oldest
// non-system messages. The only mutable class of the message family, so it carries a borrow flag.
#include <nanobind/nanobind.h>

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <cstdint>

#include "llm/chat_message.h"
#include "llm/counting/chat_window.h"
#include "python/bridge/args.h"
#include "python/bridge/borrow.h"
#include "python/bridge/record_class.h"
#include "python/bridge/instance.h"
#include "python/bridge/to_py.h"
#include "python/families.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::types {

namespace {

using Window = llm::counting::ChatWindow<llm::ChatMessage>;

// The object behind Python's ChatWindow: the window itself and, beside it, the borrow flag.
// Callbacks registered through mutator, method, special and repr are handed only the Window, so
// none of them touches the flag.
struct PyChatWindow {
  // The budget is set once, here; no method bound below takes a new one.
  explicit PyChatWindow(std::uint64_t max_tokens) : record(max_tokens) {}
  Window record;
  bridge::BorrowFlag borrow{0};
};

// CPython reads the text before the "--" line as the signature, and only when it starts with the
// class's own name and a parenthesis. Rename the class and this line together.
const char* const kChatWindowDoc =
    "ChatWindow(max_tokens)\n--\n\n"
    "A token-windowed conversation memory.\n\n"
    "Holds a sequence of `ChatMessage` objects and automatically evicts the oldest messages\n"
    "(preserving system messages) when the estimated token count exceeds the configured budget.\n\n"
    "Example::\n\n"
    "    window = ChatWindow(4096)\n"
    "    window.add(ChatMessage.system(\"You are helpful.\"))\n"
    "    window.add(ChatMessage.user(\"Hello!\"))\n"
    "    print(window.token_count(), window.remaining_tokens())\n";

}  // namespace

void register_chat_window(nb::module_& m) {
  bridge::RecordClass<PyChatWindow> cls(m, "ChatWindow", kChatWindowDoc);
  cls.def(
      "__init__",
      [](PyChatWindow* self, nb::handle max_tokens) {
        // nanobind passes raw storage for self, so the object is constructed in place, not
        // assigned. The argument is converted first: if arg_u64 throws, no window has been built.
        new (self) PyChatWindow(bridge::arg_u64(max_tokens, "max_tokens"));
      },
      nb::arg("max_tokens").none());
  // Bindings that change the window, add and clear, go through mutator and take a Window&; the
  // readers take a const Window&. A new binding that modifies the window belongs with the former.
  cls.mutator(
         "add",
         [](Window& window, nb::handle message) {
           // The window receives the record inside the ChatMessage object, not the Python object
           // itself.
           window.add(bridge::arg_instance<types::PyChatMessage>(message, "message").record);
         },
         nb::arg("message").none(), nb::sig("def add(self, message)"),
         "Append a message to the window.\n\n"
         "When the token count exceeds the budget after adding, the oldest non-system messages are\n"
         "evicted until the window is within budget. System messages are never evicted.")
      .method(
          "messages", [](const Window& window) { return bridge::to_py(window.messages()); },
          "Get the current messages in the window.")
      .mutator(
          "clear", [](Window& window) { window.clear(); }, nb::sig("def clear(self)"),
          "Remove all messages from the window.")
      .method(
          "token_count", [](const Window& window) { return window.token_count(); },
          "Estimate the total token count of all messages in the window.")
      .method(
          "remaining_tokens", [](const Window& window) { return window.remaining_tokens(); },
          "Return the number of tokens remaining before the budget is reached.\n\n"
          "Returns 0 when the window is already at or over budget.")
      .special("__len__", [](const Window& window) { return window.messages().size(); })
      .repr([](const Window& window) {
        // Prints counts, never message text: two messages estimated at 17 tokens give
        // ChatWindow(messages=2, tokens=17).
        return fmt::format("ChatWindow(messages={}, tokens={})", window.messages().size(), window.token_count());
      });
}

}  // namespace travik::python::types
