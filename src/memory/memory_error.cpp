#include "memory/memory_error.h"

namespace travik::memory {

std::string MemoryError::display() const {
  switch (kind_) {
    case Kind::no_embedder: return "no embedding model configured \u2014 use Memory::new() instead of Memory::local()";
    case Kind::elid: return "ELID error: " + detail_;
    case Kind::embedding: return "embedding model error: " + detail_;
    case Kind::serialization: return "serialization error: " + detail_;
    case Kind::io: return "I/O error: " + detail_;
    case Kind::backend: return "backend error: " + detail_;
  }
  return {};
}

}  // namespace travik::memory
