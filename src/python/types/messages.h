#pragma once
// The Python objects of chat messages, and the conversion other families use to take a `messages` argument.
// Each object holds its record by value; every conversion copies. Interpreter lock held throughout; failures
// raise (nb::python_error).

#include <nanobind/nanobind.h>

#include <vector>

#include "llm/chat_message.h"
#include "python/bridge/py_of.h"

namespace travik::python::types {

struct PyChatMessage {
  llm::ChatMessage record;
};

// A `messages` argument: any sequence but a str, of ChatMessage objects; copies in order. Errors name
// `argument` ("argument 'messages': 'str' ...").
std::vector<llm::ChatMessage> messages_from_py(nanobind::handle sequence, const char* argument);

// A new list of new ChatMessage objects, copies of `messages` in order.
nanobind::list messages_to_py(const std::vector<llm::ChatMessage>& messages);
// The same, each message moved into its object.
nanobind::list messages_to_py(std::vector<llm::ChatMessage>&& messages);

}  // namespace travik::python::types

namespace travik::python::bridge {

template <>
struct PyOf<llm::ChatMessage> {
  using type = types::PyChatMessage;
};

}  // namespace travik::python::bridge
