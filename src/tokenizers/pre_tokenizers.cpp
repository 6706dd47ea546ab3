// The pre-tokenizers: splitting on white space, punctuation, digits, a pattern or the GPT-2 rule, the
// byte-level alphabet and the metaspace marker, and sequences of them.
#include <nlohmann/json.hpp>

#include "tokenizers/pattern.h"
#include "tokenizers/pipeline_internal.h"
#include "tokenizers/unicode_props.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace travik::tokenizers {

// Declared outside the unnamed namespace, as inside it this would name a different function local
// to this file.
TokenizerResult<Pattern> read_pattern(const Json& j, std::string_view where);

namespace {

// What happens to the matched parts. For "a-b--c" with each "-" a match: Removed gives a, b, c;
// Isolated gives a, -, b, -, -, c; MergedWithPrevious gives a-, b-, -, c; MergedWithNext gives a,
// -b, -, -c; Contiguous gives a, -, b, --, c.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A half-open byte range of the text, either a match or the gap between two matches.
struct Segment {
  std::size_t begin;
  std::size_t end;
  bool is_match;
};

// Cuts `s` by the matched ranges as `behavior` says; empty pieces are dropped.
void split_by(const NormalizedString& s, const std::vector<std::pair<std::size_t, std::size_t>>& matches,
              Behavior behavior, bool invert, std::vector<Split>& out) {
  // Expects the matches in ascending order and without overlap. Together with the gaps between
  // them they then tile the whole text, so each byte belongs to exactly one segment.
  std::vector<Segment> segs;
  std::size_t last = 0;
  for (auto [a, b] : matches) {
    if (a > last) segs.push_back({last, a, false});
    segs.push_back({a, b, true});
    last = b;
  }
  if (last < s.text().size()) segs.push_back({last, s.text().size(), false});
  // Swaps matches and gaps before `behavior` is applied, so Removed with `invert` keeps the
  // matches and drops what lies between.
  if (invert) {
    for (auto& seg : segs) seg.is_match = !seg.is_match;
  }
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  switch (behavior) {
    case Behavior::Removed:
      for (const auto& seg : segs) {
        if (!seg.is_match) pieces.emplace_back(seg.begin, seg.end);
      }
      break;
    case Behavior::Isolated:
      for (const auto& seg : segs) pieces.emplace_back(seg.begin, seg.end);
      break;
    // A match joins the piece before it only if it does not directly follow another match. In a
    // run of matches just the first is attached and the rest stand alone.
    case Behavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const auto& seg : segs) {
        if (seg.is_match && !previous_match && !pieces.empty()) {
          pieces.back().second = seg.end;
        } else {
          pieces.emplace_back(seg.begin, seg.end);
        }
        previous_match = seg.is_match;
      }
      break;
    }
    // The mirror image of MergedWithPrevious: walking backwards makes the following segment the
    // last piece added, so its start can be moved back. The pieces come out in reverse order and
    // are turned round at the end.
    case Behavior::MergedWithNext: {
      bool previous_match = false;
      for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
        if (it->is_match && !previous_match && !pieces.empty()) {
          pieces.back().first = it->begin;
        } else {
          pieces.emplace_back(it->begin, it->end);
        }
        previous_match = it->is_match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
    }
    // Joins matches that touch each other; gaps stay pieces of their own.
    case Behavior::Contiguous: {
      bool previous_match = false;
      for (const auto& seg : segs) {
        if (seg.is_match && previous_match && !pieces.empty()) {
          pieces.back().second = seg.end;
        } else {
          pieces.emplace_back(seg.begin, seg.end);
        }
        previous_match = seg.is_match;
      }
      break;
    }
  }
  for (auto [a, b] : pieces) {
    if (b > a) out.push_back({s.slice(a, b), std::nullopt});
  }
}

// Ranges of single characters (or runs of them, `runs`) for which `pred` holds.
template <class Pred>
std::vector<std::pair<std::size_t, std::size_t>> char_matches(const std::string& text, Pred pred, bool runs) {
  // The ranges are byte offsets in ascending order, as split_by needs them. For white space in "ab
  // c" the result is {2, 4} with `runs` and {2, 3}, {3, 4} without.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_utf8(text, pos);
    if (!pred(c)) continue;
    // Extends the last range only if it ends where this character starts, so other characters in
    // between begin a new one.
    if (runs && !out.empty() && out.back().second == start) {
      out.back().second = pos;
    } else {
      out.emplace_back(start, pos);
    }
  }
  return out;
}

// Applies `fn(split, index, out)` to each split that is not an added token.
template <class Fn>
TokenizerResult<void> each_split(std::vector<Split>& splits, Fn fn) {
  // Collects into a new vector because one split may become several pieces, or none, such as a
  // text of white space that WhitespaceSplitPre removes.
  std::vector<Split> out;
  out.reserve(splits.size() * 2);
  for (std::size_t i = 0; i < splits.size(); ++i) {
    // Added tokens already have their id and pass through untouched, in their place among the
    // pieces. They still count in the index given to `fn`.
    if (splits[i].added_id) {
      out.push_back(std::move(splits[i]));
      continue;
    }
    // `fn` may change or move from its split. After an error `splits` is left partly moved from
    // and must not be used further.
    if (auto st = fn(splits[i], i, out); !st) return st;
  }
  splits = std::move(out);
  return {};
}

class WhitespaceSplitPre final : public PreTokenizer {
 public:
  TokenizerResult<void> pre_tokenize(std::vector<Split>& splits) const override {
    return each_split(splits, [](Split& s, std::size_t, std::vector<Split>& out) -> TokenizerResult<void> {
      split_by(s.text, char_matches(s.text.text(), is_whitespace, true), Behavior::Removed, false, out);
      return {};
    });
  }
};

// Keeps words and runs of other symbols as separate pieces and drops white space: "ab!! c" gives
// "ab", "!!" and "c".
class WhitespacePre final : public PreTokenizer {
 public:
  TokenizerResult<void> pre_tokenize(std::vector<Split>& splits) const override {
    return each_split(splits, [](Split& s, std::size_t, std::vector<Split>& out) -> TokenizerResult<void> {
      // Runs of word characters, and runs of what is neither word nor space.
      std::vector<std::pair<std::size_t, std::size_t>> m;
      const std::string& text = s.text.text();
      int last_kind = 0;  // 0 space, 1 word, 2 other
      std::size_t pos = 0;
      while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = next_utf8(text, pos);
        const int kind = is_alphanumeric_word(c) ? 1 : is_whitespace(c) ? 0 : 2;
        // A run goes on while the kind stays the same. A change of kind without a space starts a
        // new range at once, so "ab" and "!!" touch but do not merge.
        if (kind != 0 && kind == last_kind && !m.empty() && m.back().second == start) {
          m.back().second = pos;
        } else if (kind != 0) {
          m.emplace_back(start, pos);
        }
        last_kind = kind;
      }
      // The ranges mark what to keep, so they are inverted to make Removed drop the white space
      // between them.
      split_by(s.text, m, Behavior::Removed, true, out);
      return {};
    });
  }
};

bool bert_punctuation(char32_t c) { return is_ascii_punctuation(c) || is_punctuation(c); }

// Works in two passes: white space is removed first, then each word is cut at punctuation. Every
// punctuation character becomes its own piece, so "ok!!" gives "ok", "!" and "!".
class BertPre final : public PreTokenizer {
 public:
  TokenizerResult<void> pre_tokenize(std::vector<Split>& splits) const override {
    return each_split(splits, [](Split& s, std::size_t, std::vector<Split>& out) -> TokenizerResult<void> {
      std::vector<Split> words;
      split_by(s.text, char_matches(s.text.text(), is_whitespace, true), Behavior::Removed, false, words);
      for (auto& w : words) {
        split_by(w.text, char_matches(w.text.text(), bert_punctuation, false), Behavior::Isolated, false, out);
      }
      return {};
    });
  }
};

// Each punctuation character is a match of its own, and `behavior` decides what becomes of
// neighbours: for "a!!b" Isolated gives a, !, !, b and Contiguous gives a, !!, b.
class PunctuationPre final : public PreTokenizer {
 public:
  Behavior behavior = Behavior::Isolated;
  TokenizerResult<void> pre_tokenize(std::vector<Split>& splits) const override {
    return each_split(splits, [&](Split& s, std::size_t, std::vector<Split>& out) -> TokenizerResult<void> {
      split_by(s.text, char_matches(s.text.text(), bert_punctuation, false), behavior, false, out);
      return {};
    });
  }
};

// Puts digits in pieces of their own: "a12" gives "a" and "12", or "a", "1" and "2" when
// `individual` is set.
class DigitsPre final : public PreTokenizer {
 public:
  bool individual = false;
  TokenizerResult<void> pre_tokenize(std::vector<Split>& splits) const override {
    return each_split(splits, [&](Split& s, std::size_t, std::vector<Split>& out) -> TokenizerResult<void> {
      auto digit = [](char32_t c) { return u_isdigit_compat(c); };
      split_by(s.text, char_matches(s.text.text(), digit, !individual), Behavior::Isolated, false, out);
      return {};
    });
  }
  static bool u_isdigit_compat(char32_t c);
};

// Cuts by a pattern from the file. A text without a match stays whole, unless `invert` is combined
// with Removed, or it is empty. An error from the match limits is passed on to the caller.
class SplitPre final : public PreTokenizer {
 public:
  Pattern pattern;
  Behavior behavior = Behavior::Isolated;
  bool invert = false;
  TokenizerResult<void> pre_tokenize(std::vector<Split>& splits) const override {
    return each_split(splits, [&](Split& s, std::size_t, std::vector<Split>& out) -> TokenizerResult<void> {
      auto m = pattern.find_all(s.text.text());
      if (!m) return fail(std::move(m.error()));
      split_by(s.text, *m, behavior, invert, out);
      return {};
    });
  }
};

// The alternatives are tried left to right, and a word takes one space before it along. \s+(?!\S)
// gives back the last white space before a word, so "a  b" splits into "a", " " and " b". The
// final \s+ catches what is left, such as a lone newline before a word.
constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Prepends `c` with the range of the first character, unless the text starts with it already.
void prepend_char(NormalizedString& s, char32_t c) {
  // Empty text gets the character too. For a text whose first character covers {4, 5} the new one
  // covers {4, 4}, so it adds nothing to the input range.
  std::vector<AlignedChar> chars = s.chars();
  if (!chars.empty() && chars.front().c == c) return;
  // The added character stands for nothing in the input: an empty range where the text starts.
  const Span first = chars.empty() ? Span{} : Span{chars.front().span.start, chars.front().span.start};
  chars.insert(chars.begin(), {c, first});
  s.assign(chars);
}

// Rewrites text in the byte-level alphabet, one character per UTF-8 byte, after an optional
// leading space and an optional cut by kGpt2Pattern. `pattern` is set only when `use_regex` is.
class ByteLevelPre final : public PreTokenizer {
 public:
  bool add_prefix_space = true;
  bool use_regex = true;
  Pattern pattern;

  TokenizerResult<void> pre_tokenize(std::vector<Split>& splits) const override {
    return each_split(splits, [&](Split& s, std::size_t, std::vector<Split>& out) -> TokenizerResult<void> {
      // Applies to each piece that is not an added token, not just to the first, and must come
      // before the match so that the space joins the first word.
      if (add_prefix_space) prepend_char(s.text, U' ');
      std::vector<Split> pieces;
      // The pattern has to see the text before the bytes are mapped: afterwards a space is the
      // letter U+0120, and \s would no longer find it.
      if (use_regex) {
        auto m = pattern.find_all(s.text.text());
        if (!m) return fail(std::move(m.error()));
        split_by(s.text, *m, Behavior::Isolated, false, pieces);
      } else {
        pieces.push_back(std::move(s));
      }
      for (auto& p : pieces) {
        NormalizedString mapped;
        const std::string& text = p.text.text();
        for (std::size_t i = 0; i < text.size(); ++i) {
          // Alignments are looked up by byte, so the characters made from one multi-byte character
          // each carry the alignment of the byte they came from. "é" is two bytes and becomes the
          // two characters "Ã" and "©".
          mapped.append(byte_to_char(static_cast<std::uint8_t>(text[i])), p.text.alignments()[i]);
        }
        out.push_back({std::move(mapped), std::nullopt});
      }
      return {};
    });
  }
};

// The order matters: read_metaspace returns 0, 1 or 2 and read_pre_tokenizer casts that number to
// this type.
enum class PrependScheme { Always, First, Never };

// Writes spaces as a visible marker and cuts before each marker: "hi you" becomes "▁hi▁you" and
// then "▁hi" and "▁you". With `split` off the marked text stays one piece.
class MetaspacePre final : public PreTokenizer {
 public:
  char32_t replacement = U'\u2581';
  PrependScheme scheme = PrependScheme::Always;
  bool split = true;

  TokenizerResult<void> pre_tokenize(std::vector<Split>& splits) const override {
    return each_split(splits, [&](Split& s, std::size_t index, std::vector<Split>& out) -> TokenizerResult<void> {
      std::vector<AlignedChar> chars = s.text.chars();
      for (auto& ch : chars) {
        if (ch.c == U' ') ch.c = replacement;
      }
      // The index counts added tokens as well, so with First a text that follows an added token
      // gets no marker.
      const bool prepend = scheme == PrependScheme::Always || (scheme == PrependScheme::First && index == 0);
      // Runs after spaces were replaced, so a text that began with a space already has its marker
      // and gets no second one. Empty text gets none.
      if (prepend && !chars.empty() && chars.front().c != replacement) {
        // Unlike in prepend_char, the marker takes the full range of the first character, not an
        // empty one.
        chars.insert(chars.begin(), {replacement, chars.front().span});
      }
      s.text.assign(chars);
      if (!split) {
        out.push_back(std::move(s));
        return {};
      }
      auto is_marker = [&](char32_t c) { return c == replacement; };
      // Each marker is a match of its own, so in "▁a▁▁b" the extra one stands alone: "▁a", "▁",
      // "▁b".
      split_by(s.text, char_matches(s.text.text(), is_marker, false), Behavior::MergedWithNext, false, out);
      return {};
    });
  }
};

// Runs the stages in order, each cutting the pieces the one before left, and stops at the first
// error. A stage that looks at the piece index sees the numbering at that point.
class SequencePre final : public PreTokenizer {
 public:
  std::vector<std::unique_ptr<PreTokenizer>> items;
  TokenizerResult<void> pre_tokenize(std::vector<Split>& splits) const override {
    for (const auto& p : items) {
      if (auto st = p->pre_tokenize(splits); !st) return st;
    }
    return {};
  }
};

// Uses `fallback` when no behavior is given. The names must match exactly; any other text is an
// error, not the fallback.
TokenizerResult<Behavior> read_behavior(const Json& j, std::string_view where, Behavior fallback) {
  auto b = field::optional_string(j, "behavior", where);
  if (!b) return fail(std::move(b.error()));
  if (!*b) return fallback;
  const std::string& v = **b;
  if (v == "Removed") return Behavior::Removed;
  if (v == "Isolated") return Behavior::Isolated;
  if (v == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (v == "MergedWithNext") return Behavior::MergedWithNext;
  if (v == "Contiguous") return Behavior::Contiguous;
  return fail(TokenizerError::load("unknown split behavior `" + v + "` in " + std::string(where)));
}

}  // namespace

// True for the Unicode category Nd only: digits of other scripts count, while "½" and Roman
// numeral characters do not.
bool DigitsPre::u_isdigit_compat(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Reads the metaspace marker settings shared by the pre-tokenizer and the decoder.
TokenizerResult<std::pair<char32_t, int>> read_metaspace(const Json& j, std::string_view where) {
  auto r = field::string(j, "replacement", where);
  if (!r) return fail(std::move(r.error()));
  std::size_t pos = 0;
  if (r->empty()) return fail(TokenizerError::load("`replacement` must be one character in " + std::string(where)));
  const char32_t c = next_utf8(*r, pos);
  // One character may take several bytes. "▁" has three, so decoding it moves `pos` to 3, the size
  // of the string; anything left over means more than one character.
  if (pos != r->size())
    return fail(TokenizerError::load("`replacement` must be one character in " + std::string(where)));
  int scheme = 0;
  auto s = field::optional_string(j, "prepend_scheme", where);
  if (!s) return fail(std::move(s.error()));
  // prepend_scheme takes precedence. add_prefix_space is read only without it, and can express
  // always or never but not first.
  if (*s) {
    if (**s == "always") {
      scheme = 0;
    } else if (**s == "first") {
      scheme = 1;
    } else if (**s == "never") {
      scheme = 2;
    } else {
      return fail(TokenizerError::load("unknown prepend_scheme `" + **s + "` in " + std::string(where)));
    }
  } else {
    auto add = field::boolean(j, "add_prefix_space", true, where);
    if (!add) return fail(std::move(add.error()));
    scheme = *add ? 0 : 2;
  }
  return std::pair<char32_t, int>(c, scheme);
}

// Picks the pre-tokenizer by "type" and fills it from the same object. Patterns are compiled here,
// so a bad one is refused at load and not at the first text.
TokenizerResult<std::unique_ptr<PreTokenizer>> read_pre_tokenizer(const Json& j) {
  auto type = field::type_of(j, "pre_tokenizer");
  if (!type) return fail(std::move(type.error()));
  const std::string& t = *type;
  using Ptr = std::unique_ptr<PreTokenizer>;
  if (t == "BertPreTokenizer") return Ptr(std::make_unique<BertPre>());
  if (t == "Whitespace") return Ptr(std::make_unique<WhitespacePre>());
  if (t == "WhitespaceSplit") return Ptr(std::make_unique<WhitespaceSplitPre>());
  if (t == "Punctuation") {
    auto p = std::make_unique<PunctuationPre>();
    auto b = read_behavior(j, t, Behavior::Isolated);
    if (!b) return fail(std::move(b.error()));
    p->behavior = *b;
    return Ptr(std::move(p));
  }
  if (t == "Digits") {
    auto p = std::make_unique<DigitsPre>();
    auto ind = field::boolean(j, "individual_digits", false, t);
    if (!ind) return fail(std::move(ind.error()));
    p->individual = *ind;
    return Ptr(std::move(p));
  }
  if (t == "Split") {
    auto p = std::make_unique<SplitPre>();
    auto it = j.find("pattern");
    if (it == j.end()) return fail(TokenizerError::load("`pattern` is missing in Split"));
    auto pat = read_pattern(*it, t);
    if (!pat) return fail(std::move(pat.error()));
    auto b = read_behavior(j, t, Behavior::Isolated);
    if (!b) return fail(std::move(b.error()));
    auto inv = field::boolean(j, "invert", false, t);
    if (!inv) return fail(std::move(inv.error()));
    // The members are set only after all three settings have been read without error.
    p->pattern = std::move(*pat);
    p->behavior = *b;
    p->invert = *inv;
    return Ptr(std::move(p));
  }
  if (t == "ByteLevel") {
    auto p = std::make_unique<ByteLevelPre>();
    auto add = field::boolean(j, "add_prefix_space", true, t);
    auto re = field::boolean(j, "use_regex", true, t);
    if (!add) return fail(std::move(add.error()));
    if (!re) return fail(std::move(re.error()));
    p->add_prefix_space = *add;
    p->use_regex = *re;
    // Without the regex the pattern stays default-constructed, and pre_tokenize does not touch it.
    if (p->use_regex) {
      auto pat = Pattern::compile(kGpt2Pattern, false);
      if (!pat) return fail(std::move(pat.error()));
      p->pattern = std::move(*pat);
    }
    return Ptr(std::move(p));
  }
  if (t == "Metaspace") {
    auto m = read_metaspace(j, t);
    if (!m) return fail(std::move(m.error()));
    auto p = std::make_unique<MetaspacePre>();
    p->replacement = m->first;
    // Relies on PrependScheme listing its values in the order of read_metaspace's numbers.
    p->scheme = static_cast<PrependScheme>(m->second);
    auto split = field::boolean(j, "split", true, t);
    if (!split) return fail(std::move(split.error()));
    p->split = *split;
    return Ptr(std::move(p));
  }
  if (t == "Sequence") {
    auto it = j.find("pretokenizers");
    if (it == j.end() || !it->is_array()) {
      return fail(TokenizerError::load("`pretokenizers` must be a list in Sequence"));
    }
    auto p = std::make_unique<SequencePre>();
    for (const auto& item : *it) {
      // Recursive, so sequences can be nested. The list order is the order in which the stages
      // run.
      auto sub = read_pre_tokenizer(item);
      if (!sub) return fail(std::move(sub.error()));
      p->items.push_back(std::move(*sub));
    }
    return Ptr(std::move(p));
  }
  return fail(TokenizerError::load("unsupported pre_tokenizer type `" + t + "`"));
}

}  // namespace travik::tokenizers
