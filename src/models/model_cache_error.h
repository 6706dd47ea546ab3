#pragma once
// ModelCacheError: the error of every model-cache operation. display() gives the fixed texts.

#include <string>
#include <system_error>

#include "base/result.h"

namespace travik::models {

class ModelCacheError {
 public:
  enum class Kind { Download, CacheDir, Io, Unsupported };

  static ModelCacheError download(std::string text) { return {Kind::Download, std::move(text), {}}; }
  static ModelCacheError cache_dir(std::string text) { return {Kind::CacheDir, std::move(text), {}}; }
  // An operating-system error; `text` is its message as shown.
  static ModelCacheError io(std::error_code code, std::string text) { return {Kind::Io, std::move(text), code}; }
  static ModelCacheError io(std::error_code code) { return io(code, code.message()); }
  static ModelCacheError unsupported(std::string text) { return {Kind::Unsupported, std::move(text), {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The operating-system error of an Io error.
  std::error_code code() const { return code_; }

  // "failed to download model: {}", "cache directory error: {}", "IO error: {}",
  // "model cache operation not supported on this target: {}".
  std::string display() const;

 private:
  ModelCacheError(Kind kind, std::string text, std::error_code code)
      : kind_(kind), text_(std::move(text)), code_(code) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
};

template <class T>
using ModelCacheResult = Result<T, ModelCacheError>;

}  // namespace travik::models
