// ModelCacheError's message texts.

#include "models/model_cache_error.h"

namespace travik::models {

// The switch has no default, so compilers can warn when a new kind lacks a text; the last return
// covers values outside the enum.
std::string ModelCacheError::display() const {
  switch (kind_) {
    case Kind::Download: return "failed to download model: " + text_;
    case Kind::CacheDir: return "cache directory error: " + text_;
    case Kind::Io: return "IO error: " + text_;
    case Kind::Unsupported: return "model cache operation not supported on this target: " + text_;
  }
  return text_;
}

}  // namespace travik::models
