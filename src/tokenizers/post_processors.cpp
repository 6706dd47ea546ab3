// The post-processors: special tokens around one or two sequences (by template, BERT's or RoBERTa's rule)
// with their type ids, and the byte-level offset trimming.
#include <nlohmann/json.hpp>

#include "tokenizers/pipeline_internal.h"
#include "tokenizers/unicode_props.h"

namespace travik::tokenizers {

namespace {

// Moves each token's offsets past the spaces its text starts or ends with.
void trim_offsets(Encoding& e, bool add_prefix_space) {
  // Spaces are counted in characters of the token's text and taken off the offsets one unit each.
  // A later token "Ġhi" at {5, 8} becomes {6, 8}, and "ĠĠ" at {3, 5} becomes the empty range {5,
  // 5}.
  for (std::size_t i = 0; i < e.size(); ++i) {
    const std::string& value = e.tokens[i];
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < value.size();) chars.push_back(next_utf8(value, pos));
    // U+0120 is how the byte-level alphabet writes a space.
    auto space = [](char32_t c) { return c == U'\u0120' || is_whitespace(c); };
    std::size_t leading = 0;
    while (leading < chars.size() && space(chars[leading])) ++leading;
    std::size_t trailing = 0;
    while (trailing < chars.size() && space(chars[chars.size() - 1 - trailing])) ++trailing;
    Span& o = e.offsets[i];
    if (leading > 0) {
      // A single leading space on the first token is taken for the one a pre-tokenizer put in
      // front, which covers no input, so the start stays. The start == 0 test still finds that
      // token when special tokens stand before it.
      const bool is_first = i == 0 || o.start == 0;
      if (is_first && add_prefix_space && leading == 1) leading = 0;
      o.start = std::min<std::uint32_t>(o.start + static_cast<std::uint32_t>(leading), o.end);
    }
    // The test keeps the unsigned subtraction from wrapping below zero; the max keeps the end from
    // falling before the start, which may just have moved.
    if (trailing > 0 && o.end >= trailing) {
      o.end = std::max<std::uint32_t>(o.end - static_cast<std::uint32_t>(trailing), o.start);
    }
  }
}

void set_type(Encoding& e, std::uint32_t type_id) {
  for (auto& t : e.type_ids) t = type_id;
}

// A special token stands for no input text, hence the empty {0, 0} range.
void push_special(Encoding& out, std::uint32_t id, const std::string& token, std::uint32_t type_id) {
  out.push(id, token, {0, 0}, type_id, true);
}

// Lays out the result by a list of pieces, one list for a single input and one for a pair. With
// the pieces [CLS] A [SEP] the result is the special token, the first sequence and the special
// token again, each with the type id of its piece. The at() calls count on read_post_processor
// having checked that each special piece has an entry in `specials`.
class TemplateProcessor final : public PostProcessor {
 public:
  struct Piece {
    bool special;
    std::string id;  // "A"/"B" for sequences, the special token's name otherwise
    std::uint32_t type_id;
  };
  // What one special name expands to, possibly several tokens. The two lists run in parallel and
  // have the same length, which the reader enforces.
  struct Special {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> tokens;
  };
  std::vector<Piece> single, pair;
  std::unordered_map<std::string, Special> specials;

  // Adds up ids, not pieces, since one special piece can expand to several tokens. Sequences add
  // nothing.
  std::size_t count(const std::vector<Piece>& t) const {
    std::size_t n = 0;
    for (const auto& p : t) {
      if (p.special) n += specials.at(p.id).ids.size();
    }
    return n;
  }
  std::size_t added_tokens(bool is_pair) const override { return count(is_pair ? pair : single); }

  void process(std::vector<Encoding>& encodings, bool add_special_tokens) const override {
    const auto& t = encodings.size() > 1 ? pair : single;
    Encoding out;
    for (const auto& p : t) {
      if (p.special) {
        // The template runs even without special tokens, because it also sets the order and type
        // ids of the sequences.
        if (!add_special_tokens) continue;
        const Special& s = specials.at(p.id);
        for (std::size_t k = 0; k < s.ids.size(); ++k) push_special(out, s.ids[k], s.tokens[k], p.type_id);
      } else {
        const std::size_t which = p.id == "A" ? 0 : 1;
        // Skips a piece for the second sequence when there is just one encoding.
        if (which >= encodings.size()) continue;
        // Copied, not moved, because a template may name the same sequence more than once.
        Encoding e = encodings[which];
        set_type(e, p.type_id);
        out.append(e);
      }
    }
    // From here on there is one merged encoding; a sequence the template does not name is no
    // longer in it.
    encodings.assign(1, std::move(out));
  }
};

// Builds cls A sep, or cls A sep B sep for a pair. Type 0 covers everything up to the first sep,
// type 1 covers B and the sep after it. `sep` and `cls` hold the token text and its id.
class BertProcessor final : public PostProcessor {
 public:
  std::pair<std::string, std::uint32_t> sep, cls;
  std::size_t added_tokens(bool is_pair) const override { return is_pair ? 3 : 2; }
  void process(std::vector<Encoding>& encodings, bool add_special_tokens) const override {
    // Leaves the encodings separate, with the type ids they came with.
    if (!add_special_tokens) return;
    Encoding out;
    push_special(out, cls.second, cls.first, 0);
    // Needs at least one encoding in the vector.
    Encoding a = encodings[0];
    set_type(a, 0);
    out.append(a);
    push_special(out, sep.second, sep.first, 0);
    if (encodings.size() > 1) {
      Encoding b = encodings[1];
      set_type(b, 1);
      out.append(b);
      push_special(out, sep.second, sep.first, 1);
    }
    encodings.assign(1, std::move(out));
  }
};

// Builds cls A sep, or cls A sep sep B sep for a pair, so a pair gains 4 tokens where
// BertProcessor adds 3. Every token gets type 0.
class RobertaProcessor final : public PostProcessor {
 public:
  std::pair<std::string, std::uint32_t> sep, cls;
  bool trim = true;
  bool add_prefix_space = true;
  std::size_t added_tokens(bool is_pair) const override { return is_pair ? 4 : 2; }
  void process(std::vector<Encoding>& encodings, bool add_special_tokens) const override {
    // Runs before the special tokens go in, so index 0 in trim_offsets is the first text token of
    // each sequence. It happens whether or not special tokens are wanted.
    if (trim) {
      for (auto& e : encodings) trim_offsets(e, add_prefix_space);
    }
    if (!add_special_tokens) {
      for (auto& e : encodings) set_type(e, 0);  // RoBERTa has one type for both sequences
      return;
    }
    Encoding out;
    push_special(out, cls.second, cls.first, 0);
    Encoding a = encodings[0];
    set_type(a, 0);
    out.append(a);
    push_special(out, sep.second, sep.first, 0);
    if (encodings.size() > 1) {
      // The second sep in a row: one closes the first sequence, this one opens the second.
      push_special(out, sep.second, sep.first, 0);
      Encoding b = encodings[1];
      set_type(b, 0);
      out.append(b);
      push_special(out, sep.second, sep.first, 0);
    }
    encodings.assign(1, std::move(out));
  }
};

// Changes offsets only. It adds no tokens, so it ignores add_special_tokens and leaves a pair as
// two encodings.
class ByteLevelProcessor final : public PostProcessor {
 public:
  bool trim = true;
  bool add_prefix_space = true;
  std::size_t added_tokens(bool) const override { return 0; }
  void process(std::vector<Encoding>& encodings, bool) const override {
    if (!trim) return;
    for (auto& e : encodings) trim_offsets(e, add_prefix_space);
  }
};

// Runs its items in list order on the same vector, each seeing what the one before left. Once an
// item has merged a pair into one encoding, the items after it work on a single one.
class SequenceProcessor final : public PostProcessor {
 public:
  std::vector<std::unique_ptr<PostProcessor>> items;
  std::size_t added_tokens(bool is_pair) const override {
    std::size_t n = 0;
    for (const auto& p : items) n += p->added_tokens(is_pair);
    return n;
  }
  void process(std::vector<Encoding>& encodings, bool add_special_tokens) const override {
    for (const auto& p : items) p->process(encodings, add_special_tokens);
  }
};

TokenizerResult<std::pair<std::string, std::uint32_t>> read_token_pair(const Json& j, std::string_view key,
                                                                       std::string_view where) {
  auto it = j.find(std::string(key));
  // The size is tested before the elements are indexed, as indexing past the end of a const array
  // is undefined. ["[SEP]", 102] passes; a negative or fractional id does not.
  if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string() || !(*it)[1].is_number_unsigned()) {
    return fail(TokenizerError::load("`" + std::string(key) + "` must be [token, id] in " + std::string(where)));
  }
  return std::pair<std::string, std::uint32_t>((*it)[0].get<std::string>(), (*it)[1].get<std::uint32_t>());
}

// Turns a template list into pieces, keeping their order. It does not check that special names
// exist; read_post_processor does that once both templates and the special tokens are read.
TokenizerResult<std::vector<TemplateProcessor::Piece>> read_template(const Json& j, std::string_view key) {
  std::vector<TemplateProcessor::Piece> out;
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_array()) {
    return fail(TokenizerError::load("`" + std::string(key) + "` must be a list in TemplateProcessing"));
  }
  for (const auto& item : *it) {
    const bool special = item.is_object() && item.contains("SpecialToken");
    const bool sequence = item.is_object() && item.contains("Sequence");
    if (!special && !sequence) {
      return fail(TokenizerError::load("a template piece must be a SpecialToken or a Sequence"));
    }
    // The key is known to be present here, which operator[] on a const object requires. If an item
    // has both keys, SpecialToken wins.
    const Json& body = item[special ? "SpecialToken" : "Sequence"];
    auto id = field::string(body, "id", "TemplateProcessing");
    if (!id) return fail(std::move(id.error()));
    auto type_id = field::optional_unsigned(body, "type_id", "TemplateProcessing");
    if (!type_id) return fail(std::move(type_id.error()));
    if (!special && *id != "A" && *id != "B") {
      return fail(TokenizerError::load("a template sequence must be `A` or `B`, not `" + *id + "`"));
    }
    // A piece without a type_id gets type 0.
    out.push_back({special, std::move(*id), static_cast<std::uint32_t>(type_id->value_or(0))});
  }
  return out;
}

}  // namespace

// Picks the processor by "type" and fills it from the same object. The first bad field ends the
// read with an error, and the half-built processor is freed with its unique_ptr.
TokenizerResult<std::unique_ptr<PostProcessor>> read_post_processor(const Json& j) {
  auto type = field::type_of(j, "post_processor");
  if (!type) return fail(std::move(type.error()));
  const std::string& t = *type;
  using Ptr = std::unique_ptr<PostProcessor>;
  if (t == "TemplateProcessing") {
    auto p = std::make_unique<TemplateProcessor>();
    auto single = read_template(j, "single");
    if (!single) return fail(std::move(single.error()));
    auto pair = read_template(j, "pair");
    if (!pair) return fail(std::move(pair.error()));
    p->single = std::move(*single);
    p->pair = std::move(*pair);
    auto sp = j.find("special_tokens");
    // May be absent or null, which is fine as long as neither template names a special token.
    if (sp != j.end() && !sp->is_null()) {
      if (!sp->is_object()) return fail(TokenizerError::load("`special_tokens` must be an object in " + t));
      for (auto it = sp->begin(); it != sp->end(); ++it) {
        const Json& v = it.value();
        // find on something that is not an object returns end(), so these lookups may come before
        // the is_object test.
        auto ids = v.find("ids");
        auto tokens = v.find("tokens");
        if (!v.is_object() || ids == v.end() || tokens == v.end() || !ids->is_array() || !tokens->is_array() ||
            ids->size() != tokens->size()) {
          return fail(TokenizerError::load("special token `" + it.key() + "` needs as many ids as tokens"));
        }
        TemplateProcessor::Special s;
        for (std::size_t k = 0; k < ids->size(); ++k) {
          if (!(*ids)[k].is_number_unsigned() || !(*tokens)[k].is_string()) {
            return fail(TokenizerError::load("special token `" + it.key() + "` has an invalid id or token"));
          }
          s.ids.push_back((*ids)[k].get<std::uint32_t>());
          s.tokens.push_back((*tokens)[k].get<std::string>());
        }
        p->specials.emplace(it.key(), std::move(s));
      }
    }
    // Makes sure the at() calls in count and process find their key, so a bad template is refused
    // at load and does not throw while encoding.
    for (const auto* list : {&p->single, &p->pair}) {
      for (const auto& piece : *list) {
        if (piece.special && !p->specials.contains(piece.id)) {
          return fail(TokenizerError::load("the template names the missing special token `" + piece.id + "`"));
        }
      }
    }
    return Ptr(std::move(p));
  }
  if (t == "BertProcessing" || t == "RobertaProcessing") {
    auto sep = read_token_pair(j, "sep", t);
    if (!sep) return fail(std::move(sep.error()));
    auto cls = read_token_pair(j, "cls", t);
    if (!cls) return fail(std::move(cls.error()));
    if (t == "BertProcessing") {
      auto p = std::make_unique<BertProcessor>();
      p->sep = std::move(*sep);
      p->cls = std::move(*cls);
      return Ptr(std::move(p));
    }
    auto p = std::make_unique<RobertaProcessor>();
    p->sep = std::move(*sep);
    p->cls = std::move(*cls);
    // Both settings count as true when the file does not give them.
    auto trim = field::boolean(j, "trim_offsets", true, t);
    auto prefix = field::boolean(j, "add_prefix_space", true, t);
    if (!trim) return fail(std::move(trim.error()));
    if (!prefix) return fail(std::move(prefix.error()));
    p->trim = *trim;
    p->add_prefix_space = *prefix;
    return Ptr(std::move(p));
  }
  if (t == "ByteLevel") {
    auto p = std::make_unique<ByteLevelProcessor>();
    auto trim = field::boolean(j, "trim_offsets", true, t);
    auto prefix = field::boolean(j, "add_prefix_space", true, t);
    if (!trim) return fail(std::move(trim.error()));
    if (!prefix) return fail(std::move(prefix.error()));
    p->trim = *trim;
    p->add_prefix_space = *prefix;
    return Ptr(std::move(p));
  }
  if (t == "Sequence") {
    auto it = j.find("processors");
    if (it == j.end() || !it->is_array()) return fail(TokenizerError::load("`processors` must be a list in Sequence"));
    auto p = std::make_unique<SequenceProcessor>();
    for (const auto& item : *it) {
      // Recursive, so a Sequence may hold further Sequences. One unreadable item refuses the whole
      // list.
      auto sub = read_post_processor(item);
      if (!sub) return fail(std::move(sub.error()));
      p->items.push_back(std::move(*sub));
    }
    return Ptr(std::move(p));
  }
  // An unknown type is refused, not skipped, since skipping it would silently change the resulting
  // encodings.
  return fail(TokenizerError::load("unsupported post_processor type `" + t + "`"));
}

}  // namespace travik::tokenizers
