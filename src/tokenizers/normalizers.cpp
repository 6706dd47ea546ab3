// The normalizers: Unicode normal forms, BERT's cleaning, case and accent folding, literal and pattern
// replacement, stripping and prepending, and sequences of them.
#include <nlohmann/json.hpp>

#include "tokenizers/pattern.h"
#include "tokenizers/pipeline_internal.h"
#include "tokenizers/precompiled_charsmap.h"
#include "tokenizers/unicode_props.h"

namespace travik::tokenizers {

namespace {

// One character may map to several, and each of them takes the span of its source, so offsets
// still point to the original letter.
std::vector<AlignedChar> lowercase(const std::vector<AlignedChar>& in) {
  std::vector<AlignedChar> out;
  out.reserve(in.size());
  std::u32string mapped;
  for (const auto& ch : in) {
    mapped.clear();
    lowercase_into(ch.c, mapped);
    for (char32_t c : mapped) out.push_back({c, ch.span});
  }
  return out;
}

// Removes only marks that stand as separate code points. A precomposed "é" passes unchanged unless
// the text was decomposed before, so the StripAccents normalizer relies on an earlier NFD or NFKD
// step.
std::vector<AlignedChar> strip_accents(const std::vector<AlignedChar>& in) {
  std::vector<AlignedChar> out;
  out.reserve(in.size());
  for (const auto& ch : in) {
    if (!is_mark_nonspacing(ch.c)) out.push_back(ch);
  }
  return out;
}

// Runs up to four steps on one list of code points and writes it back once at the end. The spans
// travel with the characters, so dropped or added ones do not shift the offsets of the rest.
class BertNormalizer final : public Normalizer {
 public:
  bool clean_text = true;
  bool chinese_chars = true;
  // Has three states: while unset, it follows `lowercase_flag`.
  std::optional<bool> strip_accents_flag;
  bool lowercase_flag = true;

  TokenizerResult<void> normalize(NormalizedString& s) const override {
    std::vector<AlignedChar> chars = s.chars();
    if (clean_text) {
      std::vector<AlignedChar> out;
      out.reserve(chars.size());
      for (const auto& ch : chars) {
        // The removal test comes before the whitespace test, so a character that both would accept
        // is dropped and does not become a space.
        if (ch.c == 0 || ch.c == 0xFFFD || is_control(ch.c)) continue;
        out.push_back({is_whitespace(ch.c) ? U' ' : ch.c, ch.span});
      }
      chars = std::move(out);
    }
    if (chinese_chars) {
      std::vector<AlignedChar> out;
      out.reserve(chars.size());
      for (const auto& ch : chars) {
        if (is_cjk(ch.c)) {
          // The added spaces take the span of the ideograph, as they have no input of their own: a
          // three-byte one at the start gives three entries, all with {0, 3}.
          out.push_back({U' ', ch.span});
          out.push_back(ch);
          out.push_back({U' ', ch.span});
        } else {
          out.push_back(ch);
        }
      }
      chars = std::move(out);
    }
    // Lowercasing alone therefore also strips accents; to keep them, the file must set
    // `strip_accents` to false.
    if (strip_accents_flag.value_or(lowercase_flag)) {
      // Decomposing first splits "é" into "e" and U+0301, so that the mark can be dropped. Nothing
      // composes the text again afterwards.
      chars = strip_accents(normalize_aligned(chars, NormalForm::NFD));
    }
    if (lowercase_flag) chars = lowercase(chars);
    s.assign(chars);
    return {};
  }
};

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(NormalForm form) : form_(form) {}
  TokenizerResult<void> normalize(NormalizedString& s) const override {
    s.assign(normalize_aligned(s.chars(), form_));
    return {};
  }

 private:
  NormalForm form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  TokenizerResult<void> normalize(NormalizedString& s) const override {
    s.assign(lowercase(s.chars()));
    return {};
  }
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  TokenizerResult<void> normalize(NormalizedString& s) const override {
    s.assign(strip_accents(s.chars()));
    return {};
  }
};

class StripNormalizer final : public Normalizer {
 public:
  bool left = true;
  bool right = true;
  TokenizerResult<void> normalize(NormalizedString& s) const override {
    std::vector<AlignedChar> chars = s.chars();
    std::size_t begin = 0;
    std::size_t end = chars.size();
    if (left) {
      while (begin < end && is_whitespace(chars[begin].c)) ++begin;
    }
    if (right) {
      while (end > begin && is_whitespace(chars[end - 1].c)) --end;
    }
    // For text that is all whitespace the left loop has moved `begin` up to `end`, so this stores
    // an empty text.
    s.assign({chars.begin() + static_cast<std::ptrdiff_t>(begin), chars.begin() + static_cast<std::ptrdiff_t>(end)});
    return {};
  }
};

class PrependNormalizer final : public Normalizer {
 public:
  std::string prepend;
  TokenizerResult<void> normalize(NormalizedString& s) const override {
    // Empty text stays empty. The check also protects chars.front() below, which needs at least
    // one element.
    if (s.empty()) return {};
    std::vector<AlignedChar> chars = s.chars();
    // The prepended characters borrow the span of the first real one: "_" before "Hi" gets {0, 1},
    // so a token "_Hi" still reports bytes 0 to 2.
    const Span first = chars.front().span;
    std::vector<AlignedChar> out;
    std::size_t pos = 0;
    while (pos < prepend.size()) out.push_back({next_utf8(prepend, pos), first});
    out.insert(out.end(), chars.begin(), chars.end());
    s.assign(out);
    return {};
  }
};

// Rebuilds the text from copied gaps and inserted `content`, carrying spans along. Matches are
// searched in the text as earlier normalizers left it, not in the original input.
class ReplaceNormalizer final : public Normalizer {
 public:
  Pattern pattern;
  std::string content;
  TokenizerResult<void> normalize(NormalizedString& s) const override {
    auto matches = pattern.find_all(s.text());
    if (!matches) return fail(std::move(matches.error()));
    if (matches->empty()) return {};
    NormalizedString out;
    std::size_t last = 0;
    const std::string& text = s.text();
    // Reads from `s`, so `s` must stay unchanged until the last gap is copied. Going through
    // chars() keeps each character's own span.
    auto copy_range = [&](std::size_t a, std::size_t b) {
      const NormalizedString part = s.slice(a, b);
      for (const auto& ch : part.chars()) out.append(ch.c, ch.span);
    };
    for (auto [a, b] : *matches) {
      copy_range(last, a);
      // Every inserted character stands for the whole match: replacing the two spaces in "a  b" by
      // "_" gives it {1, 3} if the text is still aligned to itself. With an empty `content` the
      // match just disappears.
      const Span span = s.original_span(a, b);
      std::size_t pos = 0;
      while (pos < content.size()) out.append(next_utf8(content, pos), span);
      last = b;
    }
    copy_range(last, text.size());
    // `text` refers to the string inside `s`, so it must not be used for the old content after
    // this line.
    s = std::move(out);
    return {};
  }
};

class SequenceNormalizer final : public Normalizer {
 public:
  std::vector<std::unique_ptr<Normalizer>> items;
  TokenizerResult<void> normalize(NormalizedString& s) const override {
    for (const auto& n : items) {
      // Stops at the first failure; changes made by earlier items stay in `s`.
      if (auto st = n->normalize(s); !st) return st;
    }
    return {};
  }
};

}  // namespace

// Reads {"String": "..."} or {"Regex": "..."}.
TokenizerResult<Pattern> read_pattern(const Json& j, std::string_view where) {
  if (j.is_object()) {
    // "String" is tried first and wins if both keys are present. The flag true asks for a literal
    // match, false for a regular expression.
    if (auto it = j.find("String"); it != j.end() && it->is_string()) {
      return Pattern::compile(it->get<std::string>(), true);
    }
    if (auto it = j.find("Regex"); it != j.end() && it->is_string()) {
      return Pattern::compile(it->get<std::string>(), false);
    }
  }
  return fail(TokenizerError::load("`pattern` must be {\"String\": ...} or {\"Regex\": ...} in " + std::string(where)));
}

// Reads the "pattern" and "content" of a Replace normalizer or decoder.
TokenizerResult<void> read_replace(const Json& j, std::string_view where, Pattern& pattern, std::string& content) {
  auto it = j.find("pattern");
  if (it == j.end()) return fail(TokenizerError::load("`pattern` is missing in " + std::string(where)));
  auto p = read_pattern(*it, where);
  if (!p) return fail(std::move(p.error()));
  auto c = field::string(j, "content", where);
  if (!c) return fail(std::move(c.error()));
  // Assigned only once both fields are good, so the caller never gets a new pattern with old
  // content.
  pattern = std::move(*p);
  content = std::move(*c);
  return {};
}

// Chooses the normalizer by its `type` and fails on the first field that cannot be used, so an
// object is returned only when completely set up. Sequences are read by recursion and may be
// nested.
TokenizerResult<std::unique_ptr<Normalizer>> read_normalizer(const Json& j) {
  auto type = field::type_of(j, "normalizer");
  if (!type) return fail(std::move(type.error()));
  const std::string& t = *type;
  if (t == "BertNormalizer") {
    auto n = std::make_unique<BertNormalizer>();
    auto clean = field::boolean(j, "clean_text", true, t);
    auto chinese = field::boolean(j, "handle_chinese_chars", true, t);
    auto lower = field::boolean(j, "lowercase", true, t);
    if (!clean || !chinese || !lower) return fail(TokenizerError::load("invalid BertNormalizer flags"));
    n->clean_text = *clean;
    n->chinese_chars = *chinese;
    n->lowercase_flag = *lower;
    // Null counts as absent and leaves the flag unset, which differs from false: unset follows the
    // lowercase setting, false keeps accents in any case.
    if (auto it = j.find("strip_accents"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return fail(TokenizerError::load("`strip_accents` must be true, false or null in " + t));
      n->strip_accents_flag = it->get<bool>();
    }
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (t == "NFC") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalForm::NFC));
  if (t == "NFD") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalForm::NFD));
  if (t == "NFKC") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalForm::NFKC));
  if (t == "NFKD") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalForm::NFKD));
  if (t == "Lowercase") return std::unique_ptr<Normalizer>(std::make_unique<LowercaseNormalizer>());
  if (t == "StripAccents") return std::unique_ptr<Normalizer>(std::make_unique<StripAccentsNormalizer>());
  if (t == "Strip") {
    auto n = std::make_unique<StripNormalizer>();
    auto left = field::boolean(j, "strip_left", true, t);
    auto right = field::boolean(j, "strip_right", true, t);
    if (!left) return fail(std::move(left.error()));
    if (!right) return fail(std::move(right.error()));
    n->left = *left;
    n->right = *right;
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (t == "Prepend") {
    auto n = std::make_unique<PrependNormalizer>();
    auto p = field::string(j, "prepend", t);
    if (!p) return fail(std::move(p.error()));
    n->prepend = std::move(*p);
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (t == "Replace") {
    auto n = std::make_unique<ReplaceNormalizer>();
    if (auto read = read_replace(j, t, n->pattern, n->content); !read) return fail(std::move(read.error()));
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (t == "Sequence") {
    auto it = j.find("normalizers");
    if (it == j.end() || !it->is_array()) return fail(TokenizerError::load("`normalizers` must be a list in Sequence"));
    auto n = std::make_unique<SequenceNormalizer>();
    for (const auto& item : *it) {
      // Items are stored in file order, which is the order they run in.
      auto sub = read_normalizer(item);
      if (!sub) return fail(std::move(sub.error()));
      n->items.push_back(std::move(*sub));
    }
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (t == "Precompiled") {
    auto blob = field::string(j, "precompiled_charsmap", t);
    if (!blob) return fail(std::move(blob.error()));
    // The map is decoded while loading, so a bad one is reported here and not at the first text.
    auto map = PrecompiledCharsmap::from_base64(*blob);
    if (!map) return fail(std::move(map.error()));
    return make_precompiled_normalizer(std::move(*map));
  }
  return fail(TokenizerError::load("unsupported normalizer type `" + t + "`"));
}

}  // namespace travik::tokenizers
