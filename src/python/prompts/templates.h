#pragma once
// The Python objects of prompt templates, shared by the template and registry families. Interpreter lock
// held throughout; failures raise (nb::python_error).

#include <nanobind/nanobind.h>

#include <map>
#include <string>

#include "llm/chat_message.h"
#include "python/bridge/py_of.h"
#include "prompts/prompt_error.h"
#include "prompts/template.h"

namespace travik::python::prompts {

struct PyPromptTemplate {
  travik::prompts::PromptTemplate record;
};

// The keyword arguments of `render`, each value a str: TypeError "variable '{}' must be a string, got {}".
std::map<std::string, std::string> render_values(nanobind::handle kwargs);

// Raises PromptError (PromptException) with the error's text.
[[noreturn]] void raise_prompt_error(const travik::prompts::PromptError& error);

// A rendered message as a new ChatMessage, or PromptError.
nanobind::object rendered_message(travik::prompts::PromptResult<llm::ChatMessage> rendered);

}  // namespace travik::python::prompts

namespace travik::python::bridge {
template <>
struct PyOf<travik::prompts::PromptTemplate> {
  using type = prompts::PyPromptTemplate;
};
}  // namespace travik::python::bridge
