#pragma once
// A safetensors file mapped read-only: an 8-byte little-endian header length, a JSON header naming each
// tensor's dtype, shape and byte range, then the data. Every length and offset is checked against the file
// before it is used, so a truncated or hostile file is an error text, never a read outside the mapping.
// Floating tensors (F32, F16, BF16) are read out as F32; other dtypes are indexed but cannot be read out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace travik::local::bert {

struct TensorInfo {
  std::string dtype;  // as written: "F32", "F16", "BF16", "I64", ...
  std::vector<std::size_t> shape;
  std::size_t begin = 0;  // byte range inside the data section, already checked
  std::size_t end = 0;
};

class SafetensorsFile {
 public:
  // Largest header accepted; real files have a few hundred kilobytes.
  static constexpr std::uint64_t kMaxHeaderBytes = 100U * 1024U * 1024U;

  [[nodiscard]] static Result<SafetensorsFile, std::string> open(const std::filesystem::path& path);
  // The same checks over bytes already in memory (kept alive by the returned object).
  [[nodiscard]] static Result<SafetensorsFile, std::string> from_bytes(std::vector<std::byte> bytes);

  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
  const TensorInfo* find(const std::string& name) const;

  // The tensor's elements as 32-bit floats, row-major.
  [[nodiscard]] Result<std::vector<float>, std::string> read_f32(const std::string& name) const;

  struct Storage;

 private:
  SafetensorsFile(std::shared_ptr<const Storage> storage, std::size_t data_start,
                  std::map<std::string, TensorInfo> tensors)
      : storage_(std::move(storage)), data_start_(data_start), tensors_(std::move(tensors)) {}
  [[nodiscard]] static Result<SafetensorsFile, std::string> index(std::shared_ptr<const Storage> storage);

  std::shared_ptr<const Storage> storage_;
  std::size_t data_start_ = 0;  // 8 + the header length
  std::map<std::string, TensorInfo> tensors_;
};

// IEEE half and bfloat16 to float.
float f16_to_f32(std::uint16_t half);
float bf16_to_f32(std::uint16_t value);

}  // namespace travik::local::bert
