#pragma once
// BindingError: the binding layer's own failures, each holding one text. Raised as built-in Python
// exceptions (TimeoutError, ValueError, RuntimeError) by errors.cpp.

#include <string>

#include "llm/error.h"

namespace travik::python::bridge {

struct BindingError {
  enum class Kind { Workflow, Llm, Timeout, InvalidArgument, Event, Serialization };
  Kind kind;
  std::string text;

  static BindingError workflow(std::string t) { return {Kind::Workflow, std::move(t)}; }
  static BindingError llm(std::string t) { return {Kind::Llm, std::move(t)}; }
  static BindingError timeout(std::string t) { return {Kind::Timeout, std::move(t)}; }
  static BindingError invalid_argument(std::string t) { return {Kind::InvalidArgument, std::move(t)}; }
  static BindingError event(std::string t) { return {Kind::Event, std::move(t)}; }
  static BindingError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }

  // Auth and Validation become InvalidArgument, Timeout stays Timeout, everything else is Llm;
  // each holds the error's display text.
  static BindingError from_travik_error(const llm::TravikError& error);

  std::string display() const;
  // Variant name and the quoted text, e.g. Llm("boom").
  std::string debug() const;
};

}  // namespace travik::python::bridge
