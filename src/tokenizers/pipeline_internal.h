#pragma once
// The stages of a tokenizer pipeline and the readers that build them from the JSON of a tokenizer.json file.
// Shared by the files of this component only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/fwd.h"
#include "tokenizers/error.h"
#include "tokenizers/normalized.h"
#include "tokenizers/tokenizer.h"

namespace travik::tokenizers {

// A piece of the input after pre-tokenization; an added token's piece already knows its id.
struct Split {
  NormalizedString text;
  std::optional<std::uint32_t> added_id;
};

struct Token {
  std::uint32_t id;
  std::string value;
  Span offsets;  // in the original text
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual TokenizerResult<void> normalize(NormalizedString& s) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits every piece that is not an added token further.
  virtual TokenizerResult<void> pre_tokenize(std::vector<Split>& splits) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual TokenizerResult<void> tokenize(const NormalizedString& piece, std::vector<Token>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string> id_to_token(std::uint32_t id) const = 0;
  virtual std::size_t vocab_size() const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual std::size_t added_tokens(bool pair) const = 0;
  // Works on the one or two encodings of an input; the tokenizer concatenates what is left.
  virtual void process(std::vector<Encoding>& encodings, bool add_special_tokens) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual TokenizerResult<void> decode_chain(std::vector<std::string>& tokens) const = 0;
};

// Hash map keyed by text that looks up string_views without copying them.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

// Readers: each takes the stage's JSON object ("type" names the kind) and refuses what it cannot run.
TokenizerResult<std::unique_ptr<Normalizer>> read_normalizer(const Json& j);
TokenizerResult<std::unique_ptr<PreTokenizer>> read_pre_tokenizer(const Json& j);
TokenizerResult<std::unique_ptr<Model>> read_model(const Json& j);
TokenizerResult<std::unique_ptr<PostProcessor>> read_post_processor(const Json& j);
TokenizerResult<std::unique_ptr<Decoder>> read_decoder(const Json& j);

// Field access with the refusal texts every reader shares ("`name` must be a string in Foo").
namespace field {
TokenizerResult<std::string> string(const Json& obj, std::string_view key, std::string_view where);
TokenizerResult<std::optional<std::string>> optional_string(const Json& obj, std::string_view key,
                                                            std::string_view where);
TokenizerResult<bool> boolean(const Json& obj, std::string_view key, bool fallback, std::string_view where);
TokenizerResult<std::uint64_t> unsigned_int(const Json& obj, std::string_view key, std::string_view where);
TokenizerResult<std::optional<std::uint64_t>> optional_unsigned(const Json& obj, std::string_view key,
                                                                std::string_view where);
TokenizerResult<std::string> type_of(const Json& obj, std::string_view stage);
}  // namespace field

// The byte-level alphabet: each byte as a printable character, and back.
char32_t byte_to_char(std::uint8_t byte);
std::optional<std::uint8_t> char_to_byte(char32_t c);

// "<0x41>" for 0x41; the byte of such a token text.
std::string byte_token(std::uint8_t byte);
std::optional<std::uint8_t> parse_byte_token(std::string_view token);

}  // namespace travik::tokenizers
