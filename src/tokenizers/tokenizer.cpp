/*
 * Builds a text tokenizer from a JSON definition, then turns text into token ids and ids back into
 * text. To encode, added tokens are first split out of the text, the pre-tokenizer refines the
 * pieces and the model turns the rest into tokens. The result is truncated, post-processed, joined
 * into one Encoding and padded, in that order, because truncation reserves room for the tokens the
 * post-processor adds. Decoding looks ids up among the added tokens first, then in the model. The
 * loaded stages and settings sit in one Impl that the const methods only read, and a failure in
 * any stage is handed up as an error result.
 */
#include "tokenizers/tokenizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/json/record.h"
#include "tokenizers/added_tokens.h"
#include "tokenizers/pipeline_internal.h"

namespace travik::tokenizers {

namespace {
// Larger padding or truncation lengths come only from a broken or hostile file.
constexpr std::uint64_t kMaxLength = 1u << 20;
}  // namespace

// The six vectors are parallel: index i in each describes the same token. A new per-token field
// has to be handled here and also in append, truncate_to and pad, or the vectors drift apart. The
// attention mask is 1 for each token pushed here; pad writes 0 for filler.
void Encoding::push(std::uint32_t id, std::string token, Span offset, std::uint32_t type_id, bool special) {
  ids.push_back(id);
  type_ids.push_back(type_id);
  tokens.push_back(std::move(token));
  offsets.push_back(offset);
  special_tokens_mask.push_back(special ? 1 : 0);
  attention_mask.push_back(1);
}

// Offsets are copied as they are, so those of a second sequence are not moved past the end of the
// first. `o` must be another object, since a vector may not insert a range of its own elements.
void Encoding::append(const Encoding& o) {
  ids.insert(ids.end(), o.ids.begin(), o.ids.end());
  type_ids.insert(type_ids.end(), o.type_ids.begin(), o.type_ids.end());
  tokens.insert(tokens.end(), o.tokens.begin(), o.tokens.end());
  offsets.insert(offsets.end(), o.offsets.begin(), o.offsets.end());
  special_tokens_mask.insert(special_tokens_mask.end(), o.special_tokens_mask.begin(), o.special_tokens_mask.end());
  attention_mask.insert(attention_mask.end(), o.attention_mask.begin(), o.attention_mask.end());
}

// A null stage or an empty option means that step is skipped. The exception is `model`, which is
// dereferenced without a check; from_json_text refuses a definition that lacks one.
struct Tokenizer::Impl {
  AddedVocabulary added;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;

  TokenizerResult<Encoding> encode_sequence(std::string_view text, std::uint32_t type_id) const;
  TokenizerResult<void> truncate(Encoding& first, Encoding* second, bool add_special_tokens) const;
  TokenizerResult<Encoding> encode(std::string_view first, const std::string_view* second,
                                   bool add_special_tokens) const;
  void pad(std::span<Encoding> batch) const;
};

namespace {

TokenizerResult<std::optional<TruncationParams>> read_truncation(const Json& j) {
  if (j.is_null()) return std::optional<TruncationParams>();
  if (!j.is_object()) return fail(TokenizerError::load("`truncation` must be an object or null"));
  TruncationParams p;
  auto max = field::unsigned_int(j, "max_length", "truncation");
  if (!max) return fail(std::move(max.error()));
  // The limit, 1,048,576, is checked before the cast, so the value fits std::size_t. Zero passes.
  if (*max > kMaxLength) return fail(TokenizerError::load("truncation `max_length` is too large"));
  p.max_length = static_cast<std::size_t>(*max);
  auto stride = field::optional_unsigned(j, "stride", "truncation");
  if (!stride) return fail(std::move(stride.error()));
  p.stride = static_cast<std::size_t>(stride->value_or(0));
  // An absent stride counts as 0 and passes; any other value fails the load instead of being
  // silently ignored.
  if (p.stride != 0) return fail(TokenizerError::load("truncation with a stride is not supported"));
  auto strategy = field::optional_string(j, "strategy", "truncation");
  if (!strategy) return fail(std::move(strategy.error()));
  const std::string s = strategy->value_or("LongestFirst");
  if (s == "LongestFirst") {
    p.strategy = TruncationParams::Strategy::LongestFirst;
  } else if (s == "OnlyFirst") {
    p.strategy = TruncationParams::Strategy::OnlyFirst;
  } else if (s == "OnlySecond") {
    p.strategy = TruncationParams::Strategy::OnlySecond;
  } else {
    return fail(TokenizerError::load("unknown truncation strategy `" + s + "`"));
  }
  auto direction = field::optional_string(j, "direction", "truncation");
  if (!direction) return fail(std::move(direction.error()));
  const std::string d = direction->value_or("Right");
  if (d != "Right" && d != "Left") return fail(TokenizerError::load("unknown truncation direction `" + d + "`"));
  // The direction names the side that loses tokens: Right drops the end, Left the beginning.
  p.direction = d == "Left" ? Side::Left : Side::Right;
  return std::optional<TruncationParams>(p);
}

TokenizerResult<std::optional<PaddingParams>> read_padding(const Json& j) {
  if (j.is_null()) return std::optional<PaddingParams>();
  if (!j.is_object()) return fail(TokenizerError::load("`padding` must be an object or null"));
  PaddingParams p;
  // An absent strategy and "BatchLongest" both leave fixed_length unset, which pad takes as "use
  // the longest of the batch". An explicit null is neither a string nor an object, so it is
  // refused.
  auto strategy = j.find("strategy");
  if (strategy == j.end() || (strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
    // the default
  } else if (strategy->is_object() && strategy->contains("Fixed")) {
    auto n = field::unsigned_int(*strategy, "Fixed", "padding strategy");
    if (!n) return fail(std::move(n.error()));
    if (*n > kMaxLength) return fail(TokenizerError::load("padding length is too large"));
    p.fixed_length = static_cast<std::size_t>(*n);
  } else {
    return fail(TokenizerError::load("padding `strategy` must be \"BatchLongest\" or {\"Fixed\": n}"));
  }
  auto direction = field::optional_string(j, "direction", "padding");
  if (!direction) return fail(std::move(direction.error()));
  const std::string d = direction->value_or("Right");
  if (d != "Right" && d != "Left") return fail(TokenizerError::load("unknown padding direction `" + d + "`"));
  p.direction = d == "Left" ? Side::Left : Side::Right;
  auto multiple = field::optional_unsigned(j, "pad_to_multiple_of", "padding");
  if (!multiple) return fail(std::move(multiple.error()));
  if (*multiple && **multiple > kMaxLength) return fail(TokenizerError::load("`pad_to_multiple_of` is too large"));
  // Zero is treated like an absent value. Storing it would make pad compute a remainder by zero.
  if (*multiple && **multiple > 0) p.pad_to_multiple_of = static_cast<std::size_t>(**multiple);
  auto id = field::optional_unsigned(j, "pad_id", "padding");
  auto type_id = field::optional_unsigned(j, "pad_type_id", "padding");
  auto token = field::optional_string(j, "pad_token", "padding");
  if (!id) return fail(std::move(id.error()));
  if (!type_id) return fail(std::move(type_id.error()));
  if (!token) return fail(std::move(token.error()));
  // Checked while the values are still wide; the casts below would otherwise wrap a larger id into
  // a different, valid-looking one.
  if (id->value_or(0) > UINT32_MAX || type_id->value_or(0) > UINT32_MAX) {
    return fail(TokenizerError::load("padding ids must fit 32 bits"));
  }
  p.pad_id = static_cast<std::uint32_t>(id->value_or(0));
  p.pad_type_id = static_cast<std::uint32_t>(type_id->value_or(0));
  p.pad_token = token->value_or("[PAD]");
  return std::optional<PaddingParams>(std::move(p));
}

// Lets callers treat a missing key and an explicit null alike. The null is static so that a
// reference can be returned; otherwise the reference points into `obj`, which must outlive it.
// `obj` must be a JSON object.
const Json& member_or_null(const Json& obj, const char* key) {
  static const Json null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// Keeps `n` tokens of `e`, from the side the direction keeps.
void truncate_to(Encoding& e, std::size_t n, Side direction) {
  // More than a shortcut: with a larger n, resize would add blank entries and `end() - n` would
  // point before the beginning.
  if (e.size() <= n) return;
  // Cutting ids 1 2 3 4 5 to three keeps 1 2 3 for Right and 3 4 5 for Left. The same cut is made
  // in all six vectors to keep them aligned.
  auto cut = [&](auto& v) {
    if (direction == Side::Right) {
      v.resize(n);
    } else {
      v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
    }
  };
  cut(e.ids);
  cut(e.type_ids);
  cut(e.tokens);
  cut(e.offsets);
  cut(e.special_tokens_mask);
  cut(e.attention_mask);
}

}  // namespace

// The normalizer is passed into the split, so finding added tokens and normalizing happen in one
// step; it may be null. `type_id` is written to every token and tells the two sequences of a pair
// apart.
TokenizerResult<Encoding> Tokenizer::Impl::encode_sequence(std::string_view text, std::uint32_t type_id) const {
  std::vector<Split> splits;
  if (auto st = added.split(text, normalizer.get(), splits); !st) return fail(std::move(st.error()));
  if (pre_tokenizer) {
    if (auto st = pre_tokenizer->pre_tokenize(splits); !st) return fail(std::move(st.error()));
  }
  Encoding e;
  std::vector<Token> tokens;
  for (const auto& s : splits) {
    // Added tokens go straight to the output and never reach the model. Their special mask stays 0
    // here, even if the added token is flagged special.
    if (s.added_id) {
      // The token's text is what matched, with any white space its strip options took in.
      e.push(*s.added_id, s.text.text(), s.text.original_span(0, s.text.text().size()), type_id, false);
      continue;
    }
    // One vector serves all the splits; it is emptied so that nothing from the previous split is
    // left in it when the model runs.
    tokens.clear();
    if (auto st = model->tokenize(s.text, tokens); !st) return fail(std::move(st.error()));
    for (auto& t : tokens) e.push(t.id, std::move(t.value), t.offsets, type_id, false);
  }
  return e;
}

// Shortens the sequences in place, before post-processing, so that text and special tokens
// together fit max_length. `second` is null for a single text.
TokenizerResult<void> Tokenizer::Impl::truncate(Encoding& first, Encoding* second, bool add_special_tokens) const {
  if (!truncation) return {};
  const TruncationParams& p = *truncation;
  const std::size_t added_count =
      add_special_tokens && post_processor ? post_processor->added_tokens(second != nullptr) : 0;
  // Must come before the subtraction below, which is unsigned and would wrap to a huge limit.
  if (p.max_length < added_count) {
    return fail(TokenizerError::encode("truncation length " + std::to_string(p.max_length) +
                                       " leaves no room for the " + std::to_string(added_count) + " special tokens"));
  }
  // With a max_length of 8 and 2 special tokens, 6 places are left for the text.
  const std::size_t max = p.max_length - added_count;
  const std::size_t total = first.size() + (second ? second->size() : 0);
  if (total <= max) return {};
  const std::size_t to_remove = total - max;
  using S = TruncationParams::Strategy;
  // Reached only when something has to go, so OnlySecond on a single text fails only if that text
  // is too long.
  if (second == nullptr) {
    if (p.strategy == S::OnlySecond)
      return fail(TokenizerError::encode("truncation of the second sequence needs a pair"));
    truncate_to(first, max, p.direction);
    return {};
  }
  switch (p.strategy) {
    case S::LongestFirst: {
      std::size_t n1 = first.size();
      std::size_t n2 = second->size();
      // Ordering the lengths lets one calculation serve both cases; the swap is undone before
      // cutting. With equal lengths nothing is swapped and `second` plays the longer one.
      const bool swap = n1 > n2;
      // With lengths 10 and 3 and a max of 8, n1 is 3 and n2 becomes max(3, 5) = 5, so only the
      // longer sequence is cut.
      if (swap) std::swap(n1, n2);
      // n1 is the shorter; it keeps what it has when the longer one can give up enough.
      if (n1 > max) {
        // Keeps `max - n1` from wrapping below zero. The sum is now above max, so the even split
        // below takes over.
        n2 = n1;
      } else {
        n2 = std::max(n1, max - n1);
      }
      // Both are too long to keep the shorter one whole, so they share the room and the longer
      // gets the odd place. Lengths 6 and 9 with a max of 7 give n1 = 6 and n2 = 6, a sum of 12,
      // and end as 3 and 4.
      if (n1 + n2 > max) {
        n1 = max / 2;
        n2 = n1 + max % 2;
      }
      if (swap) std::swap(n1, n2);
      truncate_to(first, n1, p.direction);
      truncate_to(*second, n2, p.direction);
      return {};
    }
    case S::OnlyFirst:
    case S::OnlySecond: {
      Encoding& target = p.strategy == S::OnlyFirst ? first : *second;
      // The other sequence is never touched, and the target must keep at least one token: removing
      // 3 from a target of 3 is an error, not an empty sequence.
      if (target.size() <= to_remove) {
        return fail(TokenizerError::encode("the sequence to truncate is too short to fit the maximum length"));
      }
      truncate_to(target, target.size() - to_remove, p.direction);
      return {};
    }
  }
  return {};
}

// Only lengthens. An encoding already at or above the target is left alone, so a fixed length does
// not shorten longer ones.
void Tokenizer::Impl::pad(std::span<Encoding> batch) const {
  if (!padding) return;
  const PaddingParams& p = *padding;
  std::size_t target = 0;
  if (p.fixed_length) {
    target = *p.fixed_length;
  } else {
    for (const auto& e : batch) target = std::max(target, e.size());
  }
  if (p.pad_to_multiple_of && target % *p.pad_to_multiple_of != 0) {
    // Rounds up to the next multiple: a target of 13 with a multiple of 8 has remainder 5, so 3 is
    // added to reach 16. This applies to a fixed length too.
    target += *p.pad_to_multiple_of - target % *p.pad_to_multiple_of;
  }
  for (auto& e : batch) {
    if (e.size() >= target) continue;
    const std::size_t n = target - e.size();
    auto grow = [&](auto& v, const auto& value) {
      if (p.direction == Side::Right) {
        v.insert(v.end(), n, value);
      } else {
        v.insert(v.begin(), n, value);
      }
    };
    grow(e.ids, p.pad_id);
    grow(e.type_ids, p.pad_type_id);
    grow(e.tokens, p.pad_token);
    grow(e.offsets, Span{0, 0});
    // Filler is marked special and left out of the attention mask, with an empty span because it
    // stands for no text.
    grow(e.special_tokens_mask, 1u);
    grow(e.attention_mask, 0u);
  }
}

TokenizerResult<Encoding> Tokenizer::Impl::encode(std::string_view first, const std::string_view* second,
                                                  bool add_special_tokens) const {
  auto a = encode_sequence(first, 0);
  if (!a) return fail(std::move(a.error()));
  std::vector<Encoding> parts;
  parts.push_back(std::move(*a));
  if (second != nullptr) {
    auto b = encode_sequence(*second, 1);
    if (!b) return fail(std::move(b.error()));
    parts.push_back(std::move(*b));
  }
  // The flag must be the same one given to the post-processor below, since it decides how many
  // places are reserved.
  if (auto st = truncate(parts[0], parts.size() > 1 ? &parts[1] : nullptr, add_special_tokens); !st) {
    return fail(std::move(st.error()));
  }
  // Runs even when no special tokens are wanted; the flag is passed on. At least one part must
  // remain afterwards, as parts[0] is taken next.
  if (post_processor) post_processor->process(parts, add_special_tokens);
  Encoding out = std::move(parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) out.append(parts[i]);
  // As a batch of one, the longest length is the encoding's own, so only a fixed length or a
  // multiple adds filler here.
  pad(std::span<Encoding>(&out, 1));
  return out;
}

TokenizerResult<Tokenizer> Tokenizer::from_json_text(std::string_view text) {
  Json root;
  if (auto st = json::parse_json(text, root); !st) {
    return fail(TokenizerError::load("invalid JSON: " + st.error().display()));
  }
  // member_or_null looks keys up with find, which needs an object.
  if (!root.is_object()) return fail(TokenizerError::load("a tokenizer definition must be a JSON object"));
  auto impl = std::make_shared<Impl>();
  auto added = AddedVocabulary::read(member_or_null(root, "added_tokens"));
  if (!added) return fail(std::move(added.error()));
  impl->added = std::move(*added);
  if (const Json& j = member_or_null(root, "normalizer"); !j.is_null()) {
    auto n = read_normalizer(j);
    if (!n) return fail(std::move(n.error()));
    impl->normalizer = std::move(*n);
  }
  if (const Json& j = member_or_null(root, "pre_tokenizer"); !j.is_null()) {
    auto p = read_pre_tokenizer(j);
    if (!p) return fail(std::move(p.error()));
    impl->pre_tokenizer = std::move(*p);
  }
  const Json& model = member_or_null(root, "model");
  // The only section that must be present; the others may be missing or null.
  if (model.is_null()) return fail(TokenizerError::load("the tokenizer definition has no `model`"));
  auto m = read_model(model);
  if (!m) return fail(std::move(m.error()));
  impl->model = std::move(*m);
  if (const Json& j = member_or_null(root, "post_processor"); !j.is_null()) {
    auto p = read_post_processor(j);
    if (!p) return fail(std::move(p.error()));
    impl->post_processor = std::move(*p);
  }
  if (const Json& j = member_or_null(root, "decoder"); !j.is_null()) {
    auto d = read_decoder(j);
    if (!d) return fail(std::move(d.error()));
    impl->decoder = std::move(*d);
  }
  auto truncation = read_truncation(member_or_null(root, "truncation"));
  if (!truncation) return fail(std::move(truncation.error()));
  impl->truncation = *truncation;
  auto padding = read_padding(member_or_null(root, "padding"));
  if (!padding) return fail(std::move(padding.error()));
  impl->padding = std::move(*padding);
  return Tokenizer(std::move(impl));
}

TokenizerResult<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // Binary mode hands the bytes to the parser without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(TokenizerError::load("cannot open " + path.string()));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail(TokenizerError::load("cannot read " + path.string()));
  return from_json_text(buffer.str());
}

TokenizerResult<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return impl_->encode(text, nullptr, add_special_tokens);
}

TokenizerResult<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                                 bool add_special_tokens) const {
  return impl_->encode(first, &second, add_special_tokens);
}

// The first text that fails fails the whole batch, and the encodings made so far are dropped.
TokenizerResult<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string> texts,
                                                               bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto e = impl_->encode(text, nullptr, add_special_tokens);
    if (!e) return fail(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  // Each encoding was already padded on its own; this second pass evens them out. Lengths 5 and 9
  // with a multiple of 4 come back as 8 and 12, and both end at 12.
  impl_->pad(out);
  return out;
}

// An id known neither as an added token nor to the model is left out without an error. Skipping
// applies only to added tokens flagged special, not to tokens found through the model.
TokenizerResult<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    if (const AddedToken* t = impl_->added.by_id(id)) {
      if (skip_special_tokens && t->special) continue;
      tokens.push_back(t->content);
    } else if (auto token = impl_->model->id_to_token(id)) {
      tokens.push_back(std::move(*token));
    }
  }
  // The decoder rewrites the token list in place and its results are joined with nothing between
  // them, so any spacing is its job. Without a decoder, tokens are joined by single spaces.
  if (impl_->decoder) {
    if (auto st = impl_->decoder->decode_chain(tokens); !st) return fail(std::move(st.error()));
    std::string out;
    for (const auto& t : tokens) out += t;
    return out;
  }
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ' ';
    out += tokens[i];
  }
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens take precedence over the model, in the same order as id_to_token and decode use.
  if (const AddedToken* t = impl_->added.by_content(token)) return t->id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (const AddedToken* t = impl_->added.by_id(id)) return t->content;
  return impl_->model->id_to_token(id);
}

std::size_t Tokenizer::vocab_size() const {
  std::size_t n = impl_->model->vocab_size();
  for (const auto& t : impl_->added.tokens()) {
    // An added token whose id the model already knows is not counted twice: a model of 100 with 3
    // added tokens, 2 of them in the model, gives 101.
    if (!impl_->model->id_to_token(t.id)) ++n;
  }
  return n;
}

const std::optional<TruncationParams>& Tokenizer::truncation() const { return impl_->truncation; }
const std::optional<PaddingParams>& Tokenizer::padding() const { return impl_->padding; }

}  // namespace travik::tokenizers
