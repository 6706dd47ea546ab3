#pragma once
// PromptError: the one error type of prompt templates, the prompt registry and prompt files.
// display() gives the exact texts:
//   MissingVariable  "missing variable '{variable}' in template '{template name}'"
//   NotFound         "prompt '{name}' not found"
//   VersionNotFound  "prompt '{name}' version '{version}' not found"
//   Io               "IO error: {the system's message}"
//   Yaml             "YAML parse error: {the reader's message}"
//   Json             "JSON parse error: {the reader's message}"
//   Validation       "validation error: {message}"

#include <string>

#include "base/result.h"

namespace travik::prompts {

class PromptError {
 public:
  enum class Kind { MissingVariable, NotFound, VersionNotFound, Io, Yaml, Json, Validation };

  static PromptError missing_variable(std::string variable, std::string template_name) {
    return {Kind::MissingVariable, std::move(variable), std::move(template_name)};
  }
  static PromptError not_found(std::string name) { return {Kind::NotFound, std::move(name), {}}; }
  static PromptError version_not_found(std::string name, std::string version) {
    return {Kind::VersionNotFound, std::move(name), std::move(version)};
  }
  static PromptError io(std::string message) { return {Kind::Io, std::move(message), {}}; }
  static PromptError yaml(std::string message) { return {Kind::Yaml, std::move(message), {}}; }
  static PromptError json(std::string message) { return {Kind::Json, std::move(message), {}}; }
  static PromptError validation(std::string message) { return {Kind::Validation, std::move(message), {}}; }

  Kind kind() const { return kind_; }
  // The variable, the name, or the message of the kind.
  const std::string& subject() const { return subject_; }
  // The template name of MissingVariable, the version of VersionNotFound; empty otherwise.
  const std::string& detail() const { return detail_; }
  std::string display() const;

  friend bool operator==(const PromptError&, const PromptError&) = default;

 private:
  PromptError(Kind kind, std::string subject, std::string detail)
      : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string subject_;
  std::string detail_;
};

template <class T>
using PromptResult = Result<T, PromptError>;

}  // namespace travik::prompts
