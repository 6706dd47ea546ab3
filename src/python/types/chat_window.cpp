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
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/to_py.h"
#include "python/families.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::types {

namespace {

struct PyChatWindow {
  explicit PyChatWindow(std::uint64_t max_tokens) : window(max_tokens) {}
  llm::counting::ChatWindow<llm::ChatMessage> window;
  bridge::BorrowFlag borrow{0};
};

PyChatWindow& receiver(nb::handle self) { return bridge::self_instance<PyChatWindow>(self); }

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
  nb::class_<PyChatWindow> cls(m, "ChatWindow", nb::is_final(), kChatWindowDoc);
  cls.def(
         "__init__",
         [](PyChatWindow* self, nb::handle max_tokens) {
           new (self) PyChatWindow(bridge::arg_u64(max_tokens, "max_tokens"));
         },
         nb::arg("max_tokens").none())
      .def(
          "add",
          [](nb::handle self, nb::handle message) {
            auto& window = receiver(self);
            bridge::ExclusiveBorrow borrow(window.borrow);
            const auto& added = bridge::arg_instance<types::PyChatMessage>(message, "message");
            window.window.add(added.record);
          },
          nb::arg("message").none(), nb::sig("def add(self, message)"),
          "Append a message to the window.\n\n"
          "When the token count exceeds the budget after adding, the oldest non-system messages are\n"
          "evicted until the window is within budget. System messages are never evicted.")
      .def(
          "messages",
          [](nb::handle self) {
            auto& window = receiver(self);
            bridge::SharedBorrow borrow(window.borrow);
            return bridge::to_py(window.window.messages());
          },
          nb::sig("def messages(self)"), "Get the current messages in the window.")
      .def(
          "clear",
          [](nb::handle self) {
            auto& window = receiver(self);
            bridge::ExclusiveBorrow borrow(window.borrow);
            window.window.clear();
          },
          nb::sig("def clear(self)"), "Remove all messages from the window.")
      .def(
          "token_count",
          [](nb::handle self) {
            auto& window = receiver(self);
            bridge::SharedBorrow borrow(window.borrow);
            return window.window.token_count();
          },
          nb::sig("def token_count(self)"), "Estimate the total token count of all messages in the window.")
      .def(
          "remaining_tokens",
          [](nb::handle self) {
            auto& window = receiver(self);
            bridge::SharedBorrow borrow(window.borrow);
            return window.window.remaining_tokens();
          },
          nb::sig("def remaining_tokens(self)"),
          "Return the number of tokens remaining before the budget is reached.\n\n"
          "Returns 0 when the window is already at or over budget.")
      .def("__len__",
           [](nb::handle self) {
             auto& window = receiver(self);
             bridge::SharedBorrow borrow(window.borrow);
             return window.window.messages().size();
           })
      .def("__repr__", [](nb::handle self) {
        auto& window = receiver(self);
        bridge::SharedBorrow borrow(window.borrow);
        return fmt::format("ChatWindow(messages={}, tokens={})", window.window.messages().size(),
                           window.window.token_count());
      });
  bridge::finish_class(cls);
}

}  // namespace travik::python::types
