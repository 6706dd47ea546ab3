// The BPE model: a word starts as characters (or byte tokens) and pairs merge by rank, lowest first.
#include <nlohmann/json.hpp>

#include <queue>
#include <unordered_map>

#include "tokenizers/models_internal.h"

namespace travik::tokenizers {

namespace {

// The result of merging one pair: `rank` is the entry's position in the merge list, and a lower
// rank is applied sooner.
struct Merge {
  std::uint32_t rank;
  std::uint32_t new_id;
};

// The left id fills the high 32 bits, so order matters: (1, 2) and (2, 1) give different keys.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

// Holds the merge table and the options, which read_bpe fills in before the model is handed out.
// Tokenizing changes none of them; its working state is local to each call.
class Bpe final : public VocabModel {
 public:
  std::unordered_map<std::uint64_t, Merge> merges;
  std::optional<std::string> unk_token;
  std::string prefix;
  std::string suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;

  TokenizerResult<void> tokenize(const NormalizedString& piece, std::vector<Token>& out) const override {
    const std::string& text = piece.text();
    if (text.empty()) return {};
    // This flag only adds a shortcut for a piece that is a vocabulary entry as a whole. When the
    // lookup fails, the normal merging below still runs.
    if (ignore_merges) {
      if (auto id = lookup(text)) {
        out.push_back({*id, text, piece.original_span(0, text.size())});
        return {};
      }
    }
    // Symbols form a doubly linked list through indices into one vector. A merge relinks
    // neighbours and erases nothing, so indices held by queued candidates stay valid.
    struct Symbol {
      std::uint32_t id;
      std::size_t begin, end;  // bytes of the piece
      int prev, next;
      bool alive;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(text.size());
    bool last_unk = false;
    std::string unit;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t begin = pos;
      next_utf8(text, pos);
      unit.clear();
      // The prefix marks each character but the first, and the suffix marks the last. With the
      // prefix "##" and no suffix, "ab" is looked up as "a" and "##b".
      if (begin > 0) unit = prefix;
      unit.append(text, begin, pos - begin);
      if (pos == text.size()) unit += suffix;
      if (auto id = lookup(unit)) {
        symbols.push_back({*id, begin, pos, 0, 0, true});
        last_unk = false;
        continue;
      }
      if (byte_fallback) {
        std::vector<std::uint32_t> ids;
        for (std::size_t b = begin; b < pos; ++b) {
          auto id = lookup(byte_token(static_cast<std::uint8_t>(text[b])));
          if (!id) break;
          ids.push_back(*id);
        }
        // Byte tokens are used only if every byte of the character has one; otherwise the whole
        // character falls through to the unknown token.
        if (ids.size() == pos - begin) {
          for (std::size_t k = 0; k < ids.size(); ++k)
            symbols.push_back({ids[k], begin + k, begin + k + 1, 0, 0, true});
          last_unk = false;
          continue;
        }
      }
      if (!unk_token) continue;  // no unknown token: the character is dropped
      auto unk_id = lookup(*unk_token);
      // Reported here and not at load time, so a vocabulary lacking its unknown token fails only
      // on text that needs it.
      if (!unk_id)
        return fail(TokenizerError::encode("BPE: the unknown token `" + *unk_token + "` is not in the vocabulary"));
      // A run of unknown characters becomes one symbol whose range grows. Any known character or
      // byte fallback in between ends the run.
      if (fuse_unk && last_unk) {
        symbols.back().end = pos;
      } else {
        symbols.push_back({*unk_id, begin, pos, 0, 0, true});
      }
      last_unk = true;
    }
    const int n = static_cast<int>(symbols.size());
    for (int i = 0; i < n; ++i) {
      symbols[i].prev = i - 1;
      symbols[i].next = i + 1 < n ? i + 1 : -1;
    }
    // A snapshot of a pair at the time it was queued. The ids let the loop below recognise entries
    // that later merges have made stale.
    struct Candidate {
      std::uint32_t rank;
      int left;
      std::uint32_t left_id, right_id, new_id;
      // With std::greater this puts the lowest rank on top, and the leftmost pair among equal
      // ranks.
      bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](int left) {
      // Callers pass `prev` links unchecked, so -1 for no left neighbour has to be accepted.
      if (left < 0) return;
      const int right = symbols[left].next;
      if (right < 0) return;
      auto it = merges.find(pair_key(symbols[left].id, symbols[right].id));
      if (it == merges.end()) return;
      queue.push({it->second.rank, left, symbols[left].id, symbols[right].id, it->second.new_id});
    };
    for (int i = 0; i + 1 < n; ++i) consider(i);
    while (!queue.empty()) {
      const Candidate c = queue.top();
      queue.pop();
      Symbol& left = symbols[c.left];
      // Stale entries are skipped on removal because the queue cannot delete from its middle. Take
      // "abc" with the merges b+c, a+b, a+bc in that order: b+c goes first and queues a+bc; then
      // a+b comes up, finds "bc" on its right and is dropped; then a+bc yields "abc".
      if (!left.alive || left.id != c.left_id || left.next < 0) continue;
      Symbol& right = symbols[left.next];
      if (right.id != c.right_id) continue;
      // The left symbol takes over the merged token and the right one dies. The first symbol is
      // never on the right, so it survives every merge.
      left.id = c.new_id;
      left.end = right.end;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) symbols[right.next].prev = c.left;
      // Only the two pairs touching the merged symbol are new, so only these are queued.
      consider(left.prev);
      consider(c.left);
    }
    // Starts at symbol 0, which is always alive, and follows the links past dead symbols; -1
    // covers a piece that produced no symbols.
    for (int i = n > 0 ? 0 : -1; i >= 0; i = symbols[i].next) {
      const Symbol& s = symbols[i];
      // The text comes from the vocabulary, so an unknown character shows the unknown token's text
      // while its span still points at the input. The dereference relies on each id having come
      // from a vocabulary lookup.
      out.push_back({s.id, *id_to_token(s.id), piece.original_span(s.begin, s.end)});
    }
    return {};
  }
};

}  // namespace

TokenizerResult<std::unique_ptr<Model>> read_bpe(const Json& j) {
  auto m = std::make_unique<Bpe>();
  // The vocabulary has to be in place first, since each merge below is resolved to ids through it.
  if (auto st = m->read_vocab_map(j, "BPE"); !st) return fail(std::move(st.error()));
  auto unk = field::optional_string(j, "unk_token", "BPE");
  auto prefix = field::optional_string(j, "continuing_subword_prefix", "BPE");
  auto suffix = field::optional_string(j, "end_of_word_suffix", "BPE");
  auto fuse = field::boolean(j, "fuse_unk", false, "BPE");
  auto bytes = field::boolean(j, "byte_fallback", false, "BPE");
  auto ignore = field::boolean(j, "ignore_merges", false, "BPE");
  if (!unk) return fail(std::move(unk.error()));
  if (!prefix) return fail(std::move(prefix.error()));
  if (!suffix) return fail(std::move(suffix.error()));
  if (!fuse) return fail(std::move(fuse.error()));
  if (!bytes) return fail(std::move(bytes.error()));
  if (!ignore) return fail(std::move(ignore.error()));
  if (auto d = j.find("dropout"); d != j.end() && !d->is_null() && !(d->is_number() && d->get<double>() == 0.0)) {
    // Dropout only matters while training; encoding for inference never drops merges.
    if (!d->is_number()) return fail(TokenizerError::load("`dropout` must be a number in BPE"));
  }
  m->unk_token = std::move(*unk);
  m->prefix = prefix->value_or("");
  m->suffix = suffix->value_or("");
  m->fuse_unk = *fuse;
  m->byte_fallback = *bytes;
  m->ignore_merges = *ignore;

  auto merges = j.find("merges");
  // Without merges the model is still usable and emits the starting symbols unmerged.
  if (merges == j.end() || merges->is_null()) return std::unique_ptr<Model>(std::move(m));
  if (!merges->is_array()) return fail(TokenizerError::load("`merges` must be a list in BPE"));
  m->merges.reserve(merges->size());
  std::uint32_t rank = 0;
  for (const auto& entry : *merges) {
    std::string a, b;
    if (entry.is_string()) {
      const std::string s = entry.get<std::string>();
      const auto space = s.find(' ');
      // The string form needs exactly one space, so "a b c" is refused as ambiguous. Tokens that
      // contain spaces can be given in the two-element array form.
      if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) {
        return fail(TokenizerError::load("merge " + std::to_string(rank) + " `" + s + "` is not two tokens"));
      }
      a = s.substr(0, space);
      b = s.substr(space + 1);
    } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
      a = entry[0].get<std::string>();
      b = entry[1].get<std::string>();
    } else {
      return fail(TokenizerError::load("merge " + std::to_string(rank) + " is not two tokens"));
    }
    auto ida = m->lookup(a);
    auto idb = m->lookup(b);
    if (!ida || !idb) {
      return fail(TokenizerError::load("merge `" + a + " " + b + "` names a token missing from the vocabulary"));
    }
    std::string merged = a;
    // The right part loses its continuation prefix when joined, while the left part keeps its own:
    // with "##", "a" and "##b" make "ab", and "##a" and "##b" make "##ab".
    merged += (!m->prefix.empty() && b.starts_with(m->prefix)) ? b.substr(m->prefix.size()) : b;
    auto idm = m->lookup(merged);
    if (!idm) {
      return fail(TokenizerError::load("merge `" + a + " " + b + "` makes a token missing from the vocabulary"));
    }
    // A repeated pair keeps its first and therefore lowest rank. The counter still advances, so
    // ranks remain list positions.
    m->merges.try_emplace(pair_key(*ida, *idb), Merge{rank, *idm});
    ++rank;
  }
  return std::unique_ptr<Model>(std::move(m));
}

}  // namespace travik::tokenizers
