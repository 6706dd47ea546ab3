#pragma once
// PersistError: the one error of checkpoint records and checkpoint stores. Each kind carries one text
// (Serialization keeps the JSON reader's error itself) and display() gives the fixed message that
// callers, Python included, see.

#include <string>
#include <variant>

#include "base/json/error.h"
#include "base/result.h"
#include "base/uuid.h"

namespace travik::persist {

class PersistError {
 public:
  // Kinds in their fixed order; kind() numbers them.
  enum class Kind { Storage, Serialization, NotFound, Database, BinarySerialization, Redis };

  static PersistError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  static PersistError serialization(json::JsonError error);
  static PersistError not_found(const Uuid& run_id) { return {Kind::NotFound, run_id.to_string()}; }
  static PersistError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static PersistError binary_serialization(std::string text) { return {Kind::BinarySerialization, std::move(text)}; }
  static PersistError redis(std::string text) { return {Kind::Redis, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text: the JSON error's display text for Serialization, the run id for NotFound.
  const std::string& text() const { return text_; }
  // The JSON reader's error of a Serialization error; null for the other kinds.
  const json::JsonError* json_error() const { return kind_ == Kind::Serialization ? &json_error_ : nullptr; }

  // "storage error: {}", "serialization error: {}", "checkpoint not found: {}", "database error: {}",
  // "binary serialization error: {}", "redis error: {}".
  std::string display() const;

 private:
  PersistError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  json::JsonError json_error_;
};

template <class T>
using PersistResult = Result<T, PersistError>;

}  // namespace travik::persist
