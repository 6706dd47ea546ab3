// PersistError's builders and message texts.

#include "persist/persist_error.h"

namespace travik::persist {

PersistError PersistError::serialization(json::JsonError error) {
  // The text is taken while `error` is still whole; after the move on the next line its contents
  // can no longer be relied on.
  PersistError out(Kind::Serialization, error.display());
  out.json_error_ = std::move(error);
  return out;
}

std::string PersistError::display() const {
  switch (kind_) {
    case Kind::Storage: return "storage error: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::NotFound: return "checkpoint not found: " + text_;
    case Kind::Database: return "database error: " + text_;
    case Kind::BinarySerialization: return "binary serialization error: " + text_;
    case Kind::Redis: return "redis error: " + text_;
  }
  // Each enumerator returns inside the switch, so this line is reached only by a `kind_` outside
  // the enum.
  return text_;
}

}  // namespace travik::persist
