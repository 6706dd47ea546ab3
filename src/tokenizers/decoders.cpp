// The decoders: from token texts back to text (byte-level alphabet, WordPiece prefixes, metaspace markers,
// byte tokens, suffixes, replacements, stripping, fusing), and sequences of them.
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "tokenizers/pattern.h"
#include "tokenizers/pipeline_internal.h"

namespace travik::tokenizers {

// The Replace decoder reads its two fields through the function that also serves the Replace
// normalizer. It writes to `pattern` and `content` only after both have been read, so a failed
// read leaves them as they were.
TokenizerResult<void> read_replace(const Json& j, std::string_view where, Pattern& pattern, std::string& content);
TokenizerResult<std::pair<char32_t, int>> read_metaspace(const Json& j, std::string_view where);

namespace {

// Works in one pass from left to right and never searches text it has just inserted: replacing
// "aa" by "a" in "aaaa" gives "aa", not "a".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at `pos` again and again without moving it, so the loop would
  // not end. An empty suffix can come straight from the file.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

// Collects the bytes of all tokens before decoding, because one character's UTF-8 bytes may be
// spread over several tokens. The list holds exactly one token afterwards, even if it was empty.
class ByteLevelDecoder final : public Decoder {
 public:
  TokenizerResult<void> decode_chain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const auto& t : tokens) {
      for (std::size_t pos = 0; pos < t.size();) {
        const std::size_t start = pos;
        const char32_t c = next_utf8(t, pos);
        if (auto b = char_to_byte(c)) {
          bytes.push_back(static_cast<char>(*b));
        } else {
          // Characters outside the byte alphabet, such as a plain space, keep the bytes they were
          // read from. `start` is needed because next_utf8 has already moved `pos` past them.
          bytes.append(t, start, pos - start);
        }
      }
    }
    tokens.assign(1, decode_utf8_lossy(bytes));
    return {};
  }
};

class WordPieceDecoder final : public Decoder {
 public:
  std::string prefix = "##";
  bool cleanup = true;
  TokenizerResult<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      if (i != 0) {
        // The first token is left as it is, prefix included. Later tokens either lose the prefix
        // and join the text before them or start a new word: "un", "##do", "it" become "un", "do",
        // " it".
        if (t.starts_with(prefix)) {
          t.erase(0, prefix.size());
        } else {
          t.insert(0, " ");
        }
      }
      // Has to follow the inserted space: "." first becomes " ." and is then cut back to ".". Each
      // token is cleaned by itself, so a rule matches only text that lies within one token.
      if (cleanup) clean(t);
    }
    return {};
  }
  // Each rule works on the result of the one before. They remove spaces, except that " do not" is
  // shortened to " don't" and keeps its leading space.
  static void clean(std::string& s) {
    replace_all(s, " .", ".");
    replace_all(s, " ?", "?");
    replace_all(s, " !", "!");
    replace_all(s, " ,", ",");
    replace_all(s, " ' ", "'");
    replace_all(s, " n't", "n't");
    replace_all(s, " 'm", "'m");
    replace_all(s, " do not", " don't");
    replace_all(s, " 's", "'s");
    replace_all(s, " 've", "'ve");
    replace_all(s, " 're", "'re");
  }
};

class MetaspaceDecoder final : public Decoder {
 public:
  // The marker as UTF-8 text, filled in by read_decoder; while it is empty, replace_all changes
  // nothing.
  std::string replacement;
  bool strip_first = true;
  TokenizerResult<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      replace_all(tokens[i], replacement, " ");
      // Runs after the replacement so that the marker is already a space. Just one space goes, and
      // only from the first token: with "_" as the marker, "__a" becomes "  a" and then " a".
      if (i == 0 && strip_first && tokens[i].starts_with(' ')) tokens[i].erase(0, 1);
    }
    return {};
  }
};

class BpeDecoder final : public Decoder {
 public:
  std::string suffix = "</w>";
  TokenizerResult<void> decode_chain(std::vector<std::string>& tokens) const override {
    // The suffix marks the end of a word, so it turns into a space between words and into nothing
    // in the last token: "low", "er</w>", "new</w>" become "low", "er ", "new".
    for (std::size_t i = 0; i < tokens.size(); ++i) replace_all(tokens[i], suffix, i + 1 == tokens.size() ? "" : " ");
    return {};
  }
};

// Gathers each run of neighbouring byte tokens and turns it into text when the run ends, since a
// single byte of a longer character means nothing alone. Other tokens pass through in their order.
class ByteFallbackDecoder final : public Decoder {
 public:
  TokenizerResult<void> decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string pending;
    std::size_t pending_count = 0;
    auto flush = [&] {
      if (pending_count == 0) return;
      // A run is judged as a whole. <0xE2>, <0x82>, <0xAC> give one token "€", while the first two
      // alone give two tokens of U+FFFD, one for each byte. One bad byte also costs the valid
      // characters in the same run.
      if (valid_utf8(pending)) {
        out.push_back(pending);
      } else {
        for (std::size_t k = 0; k < pending_count; ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
      pending_count = 0;
    };
    for (auto& t : tokens) {
      if (auto b = parse_byte_token(t)) {
        pending.push_back(static_cast<char>(*b));
        ++pending_count;
      } else {
        // The pending bytes must come out before this token, or the text would change order.
        flush();
        out.push_back(std::move(t));
      }
    }
    // A run that reaches the end of the list has no later token to close it.
    flush();
    tokens = std::move(out);
    return {};
  }
};

// Leaves a single token, so decoders that follow in a sequence see the whole text instead of its
// pieces; a Strip placed after it trims only the outer ends.
class FuseDecoder final : public Decoder {
 public:
  TokenizerResult<void> decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
    return {};
  }
};

class StripDecoder final : public Decoder {
 public:
  // `start` and `stop` are the largest numbers of `content` characters to remove from each end,
  // not positions. With `start` 1, "  a" becomes " a".
  char32_t content = U' ';
  std::size_t start = 0;
  std::size_t stop = 0;
  TokenizerResult<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      std::vector<char32_t> chars;
      // Works on code points so that `content` may take several bytes. Invalid bytes are read as
      // U+FFFD and written back as such, even if nothing is stripped.
      for (std::size_t pos = 0; pos < t.size();) chars.push_back(next_utf8(t, pos));
      std::size_t a = 0;
      while (a < start && a < chars.size() && chars[a] == content) ++a;
      // The right end never passes `a`, so no character is counted twice: three spaces with
      // `start` 2 and `stop` 2 give a = 2, b = 2 and an empty token.
      std::size_t b = chars.size();
      while (chars.size() - b < stop && b > a && chars[b - 1] == content) --b;
      std::string out;
      for (std::size_t k = a; k < b; ++k) append_utf8(out, chars[k]);
      t = std::move(out);
    }
    return {};
  }
};

class ReplaceDecoder final : public Decoder {
 public:
  Pattern pattern;
  std::string content;
  TokenizerResult<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      auto m = pattern.find_all(t);
      // Tokens before this one are already rewritten at this point, so after an error the list is
      // a mixture and should not be used.
      if (!m) return fail(std::move(m.error()));
      std::string out;
      std::size_t last = 0;
      // The matches are byte ranges and must be in rising order without overlap, otherwise `a -
      // last` would wrap around. `content` goes in literally, with no group references expanded.
      for (auto [a, b] : *m) {
        out.append(t, last, a - last);
        out += content;
        last = b;
      }
      out.append(t, last);
      t = std::move(out);
    }
    return {};
  }
};

// Each decoder works on the list the previous one left, which may have another length, so order
// matters: ByteFallback has to come before Fuse, because it recognizes a byte token only when it
// is a whole token.
class SequenceDecoder final : public Decoder {
 public:
  std::vector<std::unique_ptr<Decoder>> items;
  TokenizerResult<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& d : items) {
      if (auto st = d->decode_chain(tokens); !st) return st;
    }
    return {};
  }
};

}  // namespace

// Builds a decoder from its JSON description and calls itself for the items of a Sequence. An
// unknown type is an error, so a pipeline is never loaded with a step left out.
TokenizerResult<std::unique_ptr<Decoder>> read_decoder(const Json& j) {
  auto type = field::type_of(j, "decoder");
  if (!type) return fail(std::move(type.error()));
  const std::string& t = *type;
  using Ptr = std::unique_ptr<Decoder>;
  if (t == "ByteLevel") return Ptr(std::make_unique<ByteLevelDecoder>());
  if (t == "ByteFallback") return Ptr(std::make_unique<ByteFallbackDecoder>());
  if (t == "Fuse") return Ptr(std::make_unique<FuseDecoder>());
  if (t == "WordPiece") {
    auto d = std::make_unique<WordPieceDecoder>();
    auto prefix = field::optional_string(j, "prefix", t);
    auto cleanup = field::boolean(j, "cleanup", true, t);
    if (!prefix) return fail(std::move(prefix.error()));
    if (!cleanup) return fail(std::move(cleanup.error()));
    // An absent or null prefix gives "##", but an explicit "" is kept. Every token starts with the
    // empty string, so no spaces are then inserted.
    d->prefix = prefix->value_or("##");
    d->cleanup = *cleanup;
    return Ptr(std::move(d));
  }
  if (t == "Metaspace") {
    auto m = read_metaspace(j, t);
    if (!m) return fail(std::move(m.error()));
    auto d = std::make_unique<MetaspaceDecoder>();
    append_utf8(d->replacement, m->first);
    // The second value is a mode number; 2 is the one that keeps the leading space.
    d->strip_first = m->second != 2;
    return Ptr(std::move(d));
  }
  if (t == "BPEDecoder") {
    auto d = std::make_unique<BpeDecoder>();
    auto suffix = field::optional_string(j, "suffix", t);
    if (!suffix) return fail(std::move(suffix.error()));
    d->suffix = suffix->value_or("</w>");
    return Ptr(std::move(d));
  }
  if (t == "Strip") {
    auto d = std::make_unique<StripDecoder>();
    auto content = field::string(j, "content", t);
    auto start = field::optional_unsigned(j, "start", t);
    auto stop = field::optional_unsigned(j, "stop", t);
    if (!content) return fail(std::move(content.error()));
    if (!start) return fail(std::move(start.error()));
    if (!stop) return fail(std::move(stop.error()));
    std::size_t pos = 0;
    // Must come before next_utf8, which reads the byte at `pos` without checking that there is
    // one.
    if (content->empty()) return fail(TokenizerError::load("`content` must be one character in Strip"));
    d->content = next_utf8(*content, pos);
    d->start = static_cast<std::size_t>(start->value_or(0));
    d->stop = static_cast<std::size_t>(stop->value_or(0));
    return Ptr(std::move(d));
  }
  if (t == "Replace") {
    auto d = std::make_unique<ReplaceDecoder>();
    if (auto read = read_replace(j, t, d->pattern, d->content); !read) return fail(std::move(read.error()));
    return Ptr(std::move(d));
  }
  if (t == "Sequence") {
    auto it = j.find("decoders");
    if (it == j.end() || !it->is_array()) return fail(TokenizerError::load("`decoders` must be a list in Sequence"));
    auto d = std::make_unique<SequenceDecoder>();
    for (const auto& item : *it) {
      // One bad item fails the whole sequence; the decoders built so far are freed with `d`.
      auto sub = read_decoder(item);
      if (!sub) return fail(std::move(sub.error()));
      d->items.push_back(std::move(*sub));
    }
    return Ptr(std::move(d));
  }
  return fail(TokenizerError::load("unsupported decoder type `" + t + "`"));
}

}  // namespace travik::tokenizers
