// Loading each encoding once per process.
#include "llm/counting/encoding_registry.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "llm/counting/rank_source_internal.h"

namespace travik::llm::counting {
namespace {

struct Slot {
  std::mutex mutex;  // held across a load, so one build serves every thread waiting for it
  std::shared_ptr<const tokenizers::tiktoken::Encoding> encoding;
};

// One slot per entry of all_encoding_specs(), same order.
std::array<Slot, tokenizers::tiktoken::kEncodingCount>& slots() {
  static std::array<Slot, tokenizers::tiktoken::kEncodingCount> all;
  return all;
}

}  // namespace

LlmResult<std::shared_ptr<const tokenizers::tiktoken::Encoding>> load_encoding(std::string_view name) {
  const auto specs = tokenizers::tiktoken::all_encoding_specs();
  std::size_t idx = 0;
  while (idx < specs.size() && specs[idx].name != name) ++idx;
  if (idx == specs.size()) return fail(TravikError::unsupported(fmt::format("unknown encoding {}", name)));

  Slot& slot = slots()[idx];
  std::lock_guard lock(slot.mutex);
  if (slot.encoding) return slot.encoding;
  auto bytes = read_rank_file(specs[idx], rank_source_from_env());
  if (!bytes) return fail(std::move(bytes.error()));
  auto built = tokenizers::tiktoken::Encoding::build(specs[idx], *bytes);
  // A rank file or pattern the encoder cannot use is an Unsupported error with the encoder's own message.
  if (!built) return fail(TravikError::unsupported(built.error().display()));
  slot.encoding = *built;
  return slot.encoding;
}

}  // namespace travik::llm::counting
