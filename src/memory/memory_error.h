#pragma once
// MemoryError: the one error of every memory operation, store and backends alike. display() gives the
// exact text users see (and Python's MemoryException carries).
#include <string>
#include <system_error>

#include "base/result.h"
#include "memory/hash/elid.h"

namespace travik::memory {

class MemoryError {
 public:
  enum class Kind { NoEmbedder, Elid, Embedding, Serialization, Io, Backend };

  static MemoryError no_embedder() { return MemoryError(Kind::NoEmbedder, {}); }
  static MemoryError elid(hash::ElidError error) { return MemoryError(Kind::Elid, error.display()); }
  static MemoryError embedding(std::string text) { return MemoryError(Kind::Embedding, std::move(text)); }
  static MemoryError serialization(std::string text) { return MemoryError(Kind::Serialization, std::move(text)); }
  // `text` is the system's description of the failure.
  static MemoryError io(std::string text) { return MemoryError(Kind::Io, std::move(text)); }
  static MemoryError io(const std::error_code& code) { return MemoryError(Kind::Io, code.message()); }
  static MemoryError backend(std::string text) { return MemoryError(Kind::Backend, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload text (empty for no_embedder).
  const std::string& detail() const { return detail_; }
  std::string display() const;
  friend bool operator==(const MemoryError&, const MemoryError&) = default;

 private:
  MemoryError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// No `MemoryResult<T>` alias: that name is the search-result record, so results spell `Result<T, MemoryError>`.

}  // namespace travik::memory
