// The vocabulary shared by the models, and the model reader that picks one by its type.
#include <nlohmann/json.hpp>

#include "tokenizers/models_internal.h"

namespace travik::tokenizers {

namespace {
// Ids index a table; a file claiming ids far beyond its entries would make that table huge.
constexpr std::uint64_t kMaxModelId = 1u << 24;
}  // namespace

bool VocabModel::add(std::string token, std::uint32_t id) {
  auto [it, inserted] = vocab_.emplace(std::move(token), id);
  if (!inserted) return false;
  if (by_id_.size() <= id) by_id_.resize(id + 1, nullptr);
  if (by_id_[id] == nullptr) by_id_[id] = &it->first;
  return true;
}

TokenizerResult<void> VocabModel::read_vocab_map(const Json& j, std::string_view where) {
  auto it = j.find("vocab");
  if (it == j.end() || !it->is_object()) {
    return fail(TokenizerError::load("`vocab` must be an object in " + std::string(where)));
  }
  vocab_.reserve(it->size());
  for (auto entry = it->begin(); entry != it->end(); ++entry) {
    const Json& v = entry.value();
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::uint64_t>() >= kMaxModelId ||
        v.get<std::uint64_t>() > 4 * it->size() + 1024) {
      return fail(
          TokenizerError::load("the id of `" + entry.key() + "` is not a valid token id in " + std::string(where)));
    }
    add(entry.key(), static_cast<std::uint32_t>(v.get<std::uint64_t>()));
  }
  return {};
}

TokenizerResult<std::unique_ptr<Model>> read_model(const Json& j) {
  if (!j.is_object()) return fail(TokenizerError::load("the model must be an object"));
  auto type = field::optional_string(j, "type", "model");
  if (!type) return fail(std::move(type.error()));
  std::string t = type->value_or("");
  if (t.empty()) {
    // Older files leave the type out; the fields tell the model apart.
    if (j.contains("merges")) {
      t = "BPE";
    } else if (j.contains("continuing_subword_prefix") || j.contains("max_input_chars_per_word")) {
      t = "WordPiece";
    } else if (j.contains("vocab") && j["vocab"].is_array()) {
      t = "Unigram";
    } else {
      return fail(TokenizerError::load("the model has no `type`"));
    }
  }
  if (t == "WordPiece") return read_wordpiece(j);
  if (t == "BPE") return read_bpe(j);
  if (t == "Unigram") return read_unigram(j);
  return fail(TokenizerError::load("unsupported model type `" + t + "`"));
}

}  // namespace travik::tokenizers
