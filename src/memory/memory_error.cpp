/*
 * Puts a fixed prefix for the kind before the stored detail; NoEmbedder alone leaves the detail
 * out.
 */
#include "memory/memory_error.h"

namespace travik::memory {

std::string MemoryError::display() const {
  switch (kind_) {
    case Kind::NoEmbedder: return "no embedding model configured \u2014 use Memory::new() instead of Memory::local()";
    case Kind::Elid: return "ELID error: " + detail_;
    case Kind::Embedding: return "embedding model error: " + detail_;
    case Kind::Serialization: return "serialization error: " + detail_;
    case Kind::Io: return "I/O error: " + detail_;
    case Kind::Backend: return "backend error: " + detail_;
  }
  // Reached only if kind_ holds none of the enumerators.
  return {};
}

}  // namespace travik::memory
