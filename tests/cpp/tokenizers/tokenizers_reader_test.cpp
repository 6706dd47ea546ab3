// The tokenizer.json reader: what it refuses (broken, truncated or hostile files) and small pipelines
// checked by hand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "tokenizers/tokenizer.h"
#include "base/json/fwd.h"

namespace travik::tokenizers {
namespace {

using json = travik::Json;

// The tests build tokenizer.json files in memory, load them with Tokenizer::from_json_text and
// check either the refusal or the ids, offsets, masks and decoded text that come out. Two small
// base files, one WordPiece and one BPE, are built afresh on each call, so a test can change its
// own copy without touching the others. Errors come back as values: a file that cannot be used
// fails at loading with kind Load, while trouble that depends on the text or on the special tokens
// shows only at encoding, with kind Encode.
json wordpiece_file() {
  // The ids of the three special tokens appear in the added tokens, the post-processor and the
  // vocabulary, and must agree in all of them. The word limit of 10 is low so that a test can step
  // just past it.
  return json{
      {"version", "1.0"},
      {"added_tokens", json::array({json{{"id", 0}, {"content", "[UNK]"}, {"special", true}},
                                    json{{"id", 1}, {"content", "[CLS]"}, {"special", true}},
                                    json{{"id", 2}, {"content", "[SEP]"}, {"special", true}}})},
      {"normalizer", json{{"type", "BertNormalizer"}, {"lowercase", true}}},
      {"pre_tokenizer", json{{"type", "BertPreTokenizer"}}},
      {"post_processor",
       json{{"type", "BertProcessing"}, {"sep", json::array({"[SEP]", 2})}, {"cls", json::array({"[CLS]", 1})}}},
      {"decoder", json{{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
      {"model", json{{"type", "WordPiece"},
                     {"unk_token", "[UNK]"},
                     {"continuing_subword_prefix", "##"},
                     {"max_input_chars_per_word", 10},
                     {"vocab", json{{"[UNK]", 0},
                                    {"[CLS]", 1},
                                    {"[SEP]", 2},
                                    {"un", 3},
                                    {"##aff", 4},
                                    {"##able", 5},
                                    {"cafe", 6},
                                    {",", 7},
                                    {"a", 8},
                                    {"##a", 9}}}}}};
}

// A bare model with no normalizer, pre-tokenizer or unknown token. The merges mix the two accepted
// forms, "a b" as one string and ["ab", "c"] as a pair, and their order is their rank. Each merge
// needs both parts and the joined result in the vocabulary, or the file is refused.
json bpe_file() {
  return json{{"model", json{{"type", "BPE"},
                             {"vocab", json{{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"abc", 4}, {"bc", 5}}},
                             {"merges", json::array({"a b", json::array({"ab", "c"}), "b c"})}}}};
}

// Encodes and returns the ids. A failure is recorded and gives an empty list, so the caller's
// comparison fails too and the test goes on.
std::vector<std::uint32_t> ids_of(const Tokenizer& t, std::string_view text, bool special = true) {
  auto e = t.encode(text, special);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().display());
  return e ? e->ids : std::vector<std::uint32_t>{};
}

TEST(TokenizersReader, RefusesBrokenFilesWithClearErrors) {
  // Takes the file by value, sets one place in it and returns the text. The pointer may name an
  // existing place, such as /model/merges/0, or a key that is added, such as /model/vocab/x.
  auto with = [](json file, const char* pointer, json value) {
    file[json::json_pointer(pointer)] = std::move(value);
    return file.dump();
  };
  // The brackets balance, so this is well-formed JSON; it must be refused for its depth alone.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The first four bytes are the trie length in little-endian order, 0x7FFFFFFF, while only eight
  // bytes follow it. The reader must compare the length with what is there before using it.
  const std::string huge_trie = base64_encode(std::string("\xff\xff\xff\x7f", 4) + std::string(8, '\0'));
  struct Case {
    // The label names the case in failure output; the message is a part of the error text, not the
    // whole of it.
    std::string label;
    std::string text;
    std::string message;
  };
  // Each case breaks one thing. The id 4000000000 still fits in 32 bits, so it takes a limit of
  // the reader's own to refuse it. In the merge "c a" both parts are known, but "ca" is not. A
  // unk_id of 3 lies outside a vocabulary of one piece. The stride of 2 is refused although it is
  // below max_length.
  const std::vector<Case> cases = {
      {"not json", "{\"model\": ", "invalid JSON"},
      {"deep nesting", deep, "invalid JSON"},
      {"an array", "[]", "must be a JSON object"},
      {"no model", "{}", "has no `model`"},
      {"unknown model", with(json::object(), "/model", json{{"type", "Magic"}}), "unsupported model type `Magic`"},
      {"vocab not an object", with(wordpiece_file(), "/model/vocab", json::array()), "`vocab` must be an object"},
      {"negative id", with(wordpiece_file(), "/model/vocab/x", -1), "is not a valid token id"},
      {"absurd id", with(wordpiece_file(), "/model/vocab/x", 4000000000u), "is not a valid token id"},
      {"unk missing", with(wordpiece_file(), "/model/unk_token", "<nope>"), "is not in the vocabulary"},
      {"merge of three", with(bpe_file(), "/model/merges/0", "a b c"), "is not two tokens"},
      {"merge of unknowns", with(bpe_file(), "/model/merges/0", "x y"), "missing from the vocabulary"},
      {"merge result unknown", with(bpe_file(), "/model/merges/0", "c a"), "makes a token missing"},
      {"unigram entry", with(json::object(), "/model", json{{"type", "Unigram"}, {"vocab", json::array({"a"})}}),
       "is not [piece, score]"},
      {"unigram unk_id",
       with(json::object(), "/model",
            json{{"type", "Unigram"}, {"unk_id", 3}, {"vocab", json::array({json::array({"a", -1.0})})}}),
       "`unk_id` is outside"},
      {"bad regex", with(bpe_file(), "/pre_tokenizer", json{{"type", "Split"}, {"pattern", json{{"Regex", "(a"}}}}),
       "invalid pattern"},
      {"unknown normalizer", with(bpe_file(), "/normalizer", json{{"type", "Magic"}}), "unsupported normalizer"},
      {"charsmap not base64",
       with(bpe_file(), "/normalizer", json{{"type", "Precompiled"}, {"precompiled_charsmap", "!!"}}),
       "not valid base64"},
      {"charsmap truncated",
       with(bpe_file(), "/normalizer", json{{"type", "Precompiled"}, {"precompiled_charsmap", huge_trie}}),
       "precompiled charsmap is truncated"},
      {"charsmap empty", with(bpe_file(), "/normalizer", json{{"type", "Precompiled"}, {"precompiled_charsmap", ""}}),
       "precompiled charsmap is truncated"},
      {"template unknown special",
       with(bpe_file(), "/post_processor",
            json{{"type", "TemplateProcessing"},
                 {"single", json::array({json{{"SpecialToken", json{{"id", "<s>"}, {"type_id", 0}}}}})},
                 {"pair", json::array()},
                 {"special_tokens", json::object()}}),
       "missing special token `<s>`"},
      {"huge padding", with(bpe_file(), "/padding", json{{"strategy", json{{"Fixed", 1u << 30}}}}), "too large"},
      {"stride", with(bpe_file(), "/truncation", json{{"max_length", 8}, {"stride", 2}}), "stride"},
      {"added token without id", with(bpe_file(), "/added_tokens", json::array({json{{"content", "x"}}})),
       "`id` must be"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json_text(c.text);
    // Stops at the first file that loads, since the lines below read the error, which exists only
    // on failure.
    ASSERT_FALSE(t.has_value()) << c.label;
    EXPECT_NE(t.error().display().find(c.message), std::string::npos) << c.label << ": " << t.error().display();
    EXPECT_EQ(t.error().kind(), TokenizerError::Kind::Load) << c.label;
  }
}

TEST(TokenizersReader, WordPieceSplitsGreedilyAndDecodes) {
  auto t = Tokenizer::from_json_text(wordpiece_file().dump());
  ASSERT_TRUE(t.has_value()) << t.error().display();
  // The text is lowercased, then the longest known piece is taken at each point: "un", "##aff"
  // (not the shorter "##a"), "##able". The post-processor puts 1 and 2 around them.
  EXPECT_EQ(ids_of(*t, "Unaffable"), (std::vector<std::uint32_t>{1, 3, 4, 5, 2}));
  // Lowercasing comes with accent stripping, so "Café" finds "cafe", and the comma becomes a word
  // of its own. "unknown" starts with "un", but no piece continues it, so the whole word turns
  // into a single 0.
  EXPECT_EQ(ids_of(*t, "Café, unknown"), (std::vector<std::uint32_t>{1, 6, 7, 0, 2}));
  // Exactly ten characters, still within the limit: one "a" and nine "##a".
  EXPECT_EQ(ids_of(*t, "aaaaaaaaaa"), (std::vector<std::uint32_t>{1, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2}));
  EXPECT_EQ(ids_of(*t, "aaaaaaaaaaa"), (std::vector<std::uint32_t>{1, 0, 2}));  // past the word length limit
  auto e = t->encode("x Café", true);
  ASSERT_TRUE(e.has_value());
  // Index 2 because [CLS] and the unknown "x" come first. The word starts at byte 2 and ends at 7,
  // as "é" takes two bytes; offsets point into the original text, not the normalized one.
  EXPECT_EQ(e->offsets[2], (Span{2, 7}));  // bytes of "Café" in the input
  const std::vector<std::uint32_t> ids = {1, 3, 4, 5, 7, 6, 2};
  // The decoder glues "##" pieces to the one before and, with cleanup on, removes the space before
  // the comma. The case and the accent lost in normalizing do not come back.
  EXPECT_EQ(t->decode(ids, true).value(), "unaffable, cafe");
  EXPECT_EQ(t->decode(ids, false).value(), "[CLS] unaffable, cafe [SEP]");
  EXPECT_EQ(t->token_to_id("[SEP]"), 2u);
  // Lookup wants the piece as the vocabulary spells it, prefix included.
  EXPECT_EQ(t->token_to_id("##able"), 5u);
  EXPECT_FALSE(t->token_to_id("zzz").has_value());
}

TEST(TokenizersReader, BpeMergesByRankInBothMergeForms) {
  auto t = Tokenizer::from_json_text(bpe_file().dump());
  ASSERT_TRUE(t.has_value()) << t.error().display();
  // "a b" ranks first, so "abc" becomes ab + c, then abc; "bc" alone merges by the third rule.
  EXPECT_EQ(ids_of(*t, "abc"), (std::vector<std::uint32_t>{4}));
  // "a b" has the best rank, so the end merges first, giving b, c, ab; then "b c" joins the first
  // two, giving 5 and 3.
  EXPECT_EQ(ids_of(*t, "bcab"), (std::vector<std::uint32_t>{5, 3}));
  EXPECT_EQ(ids_of(*t, "abx"), (std::vector<std::uint32_t>{3}));  // no unknown token: the character is dropped
}

// A Replace step reads the same two fields, with the same refusals, as a normalizer and as a decoder.
TEST(TokenizersReader, ReplaceStepsAsNormalizerAndDecoder) {
  const json replace_c_by_b = json{{"type", "Replace"}, {"pattern", json{{"String", "c"}}}, {"content", "b"}};
  struct Case {
    std::string label;
    json step;
    std::string message;  // empty: the file loads
  };
  // The last four cases must give the same message in both stages, so the messages name the field
  // or the step but not the stage.
  const std::vector<Case> cases = {
      {"string pattern", replace_c_by_b, ""},
      {"regex pattern", json{{"type", "Replace"}, {"pattern", json{{"Regex", "c+"}}}, {"content", "b"}}, ""},
      {"no pattern", json{{"type", "Replace"}, {"content", "b"}}, "`pattern` is missing in Replace"},
      {"pattern of neither kind", json{{"type", "Replace"}, {"pattern", "c"}, {"content", "b"}},
       "`pattern` must be {\"String\": ...} or {\"Regex\": ...} in Replace"},
      {"no content", json{{"type", "Replace"}, {"pattern", json{{"String", "c"}}}}, "`content` must be a string"},
      {"content not text", json{{"type", "Replace"}, {"pattern", json{{"String", "c"}}}, {"content", 1}},
       "`content` must be a string"},
  };
  for (const char* stage : {"/normalizer", "/decoder"}) {
    for (const auto& c : cases) {
      // A fresh file each round, so that a step set for one stage is not still there when the
      // other is tested.
      json file = bpe_file();
      file[json::json_pointer(stage)] = c.step;
      auto t = Tokenizer::from_json_text(file.dump());
      if (c.message.empty()) {
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // tokenizer that loaded.
        EXPECT_TRUE(t.has_value()) << stage << " " << c.label << ": " << t.error().display();
        continue;
      }
      ASSERT_FALSE(t.has_value()) << stage << " " << c.label;
      EXPECT_NE(t.error().display().find(c.message), std::string::npos)
          << stage << " " << c.label << ": " << t.error().display();
    }
  }
  json normalizing = bpe_file();
  normalizing["normalizer"] = replace_c_by_b;
  auto n = Tokenizer::from_json_text(normalizing.dump());
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(ids_of(*n, "cc"), (std::vector<std::uint32_t>{1, 1}));  // "bb": no rule merges b with b
  json decoding = bpe_file();
  decoding["decoder"] = replace_c_by_b;
  auto d = Tokenizer::from_json_text(decoding.dump());
  ASSERT_TRUE(d.has_value()) << d.error().display();
  // The ids of "c" and "a"; the decoder rewrites the first, which gives "ba".
  const std::vector<std::uint32_t> ids = {2, 0};
  auto text = d->decode(ids, false);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, "ba");
}

TEST(TokenizersReader, UnigramFindsTheBestSegmentation) {
  // A piece's id is its position in the list: "<unk>" is 0, "a" 1, "b" 2, "ab" 3 and "abb" 4.
  // Scores add up along a segmentation and the highest sum wins.
  const json file = {{"model", json{{"type", "Unigram"},
                                    {"unk_id", 0},
                                    {"vocab", json::array({json::array({"<unk>", 0.0}), json::array({"a", -2.0}),
                                                           json::array({"b", -2.0}), json::array({"ab", -3.0}),
                                                           json::array({"abb", -10.0})})}}}};
  auto t = Tokenizer::from_json_text(file.dump());
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(ids_of(*t, "ab"), (std::vector<std::uint32_t>{3}));       // -3 beats -4
  // "ab" with "b" gives -3 - 2 = -5, so the longest piece loses to two shorter ones.
  EXPECT_EQ(ids_of(*t, "abb"), (std::vector<std::uint32_t>{3, 2}));   // -5 beats -10
  EXPECT_EQ(ids_of(*t, "xyab"), (std::vector<std::uint32_t>{0, 3}));  // unknown run fused into one
}

// A one-key double array: "A" maps to "a".
std::string one_key_charsmap() {
  // A child sits at its parent's offset XOR the label. From the root, 256 ^ 65 ('A') = 321, the
  // highest index used, hence 322 units; the leaf is at 321 ^ 1 = 320.
  std::vector<std::uint32_t> units(322, 0);
  units[0] = 256u << 10;                        // root: children at 256 ^ label
  units[321] = 0x41u | (1u << 8) | (1u << 10);  // label 'A', has a leaf at 321 ^ 1
  units[320] = (1u << 31) | 0u;                 // leaf: pool offset 0
  std::string blob;
  // Writes the four bytes lowest first by shifting, so the result does not depend on the byte
  // order of the machine.
  auto put = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) blob.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  // The blob starts with the size of the trie in bytes, here 322 * 4 = 1288; the units follow,
  // then the pool of replacement strings.
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (auto u : units) put(u);
  // The explicit length of 2 keeps the terminating NUL, which marks where the replacement ends in
  // the pool.
  blob += std::string("a\0", 2);
  return blob;
}

TEST(TokenizersReader, PrecompiledCharsmapMapsAndSurvivesHostileTries) {
  json file = bpe_file();
  file["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", base64_encode(one_key_charsmap())}};
  auto t = Tokenizer::from_json_text(file.dump());
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(ids_of(*t, "AbC"), (std::vector<std::uint32_t>{3}));  // "A" became "a"; "C" is unknown and dropped

  // Units pointing anywhere, and a pool without terminators: lookups fail quietly, nothing is read out of bounds.
  for (std::uint32_t fill : {0xFFFFFFFFu, 0x7FFFFC41u, 0x00000141u, 0x12345678u}) {
    std::string blob;
    // Four units of four bytes. The length is honest, so the file passes the truncation check and
    // the bad units are met during lookups.
    const std::uint32_t size = 16;
    for (int k = 0; k < 4; ++k) blob.push_back(static_cast<char>((size >> (8 * k)) & 0xFF));
    for (int u = 0; u < 4; ++u) {
      for (int k = 0; k < 4; ++k) blob.push_back(static_cast<char>((fill >> (8 * k)) & 0xFF));
    }
    blob += "zz";
    file["normalizer"]["precompiled_charsmap"] = base64_encode(blob);
    auto hostile = Tokenizer::from_json_text(file.dump());
    ASSERT_TRUE(hostile.has_value()) << hostile.error().display();
    // Only success is asked for, not particular ids. The text mixes ASCII with a two-byte letter,
    // so lookups start from different lead bytes.
    EXPECT_TRUE(hostile->encode("AAbA\x41\xC3\xA9", true).has_value());
  }
}

TEST(TokenizersReader, RunawayPatternIsAnErrorNotAHang) {
  json file = bpe_file();
  // A run of "a" can be divided into "a" and "aa" in a number of ways that grows exponentially
  // with its length, and a backtracking engine may try them all when the end does not match.
  file["pre_tokenizer"] = {{"type", "Split"}, {"pattern", json{{"Regex", "(a|aa)+$"}}}, {"behavior", "Isolated"}};
  auto t = Tokenizer::from_json_text(file.dump());
  ASSERT_TRUE(t.has_value()) << t.error().display();
  // The final "b" keeps `$` from matching after the sixty letters.
  auto e = t->encode(std::string(60, 'a') + "b", true);
  // Either outcome passes: an engine that copes with the pattern may succeed, but one that gives
  // up must report an Encode error.
  if (!e) {
    EXPECT_EQ(e.error().kind(), TokenizerError::Kind::Encode);
    EXPECT_NE(e.error().display().find("pattern match failed"), std::string::npos) << e.error().display();
  }
}

TEST(TokenizersReader, TruncationAndPaddingFromTheFile) {
  json file = wordpiece_file();
  file["truncation"] = {{"max_length", 4}, {"strategy", "LongestFirst"}, {"direction", "Right"}, {"stride", 0}};
  // The pad id 9 is also the id of "##a" in this vocabulary, so only the masks tell padding from
  // text.
  file["padding"] = {{"strategy", json{{"Fixed", 6}}}, {"pad_id", 9}, {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
  auto t = Tokenizer::from_json_text(file.dump());
  ASSERT_TRUE(t.has_value()) << t.error().display();
  auto e = t->encode("unaffable cafe", true);
  ASSERT_TRUE(e.has_value());
  // Without the limit the content would be 3, 4, 5, 6. The maximum of 4 counts the two special
  // tokens, which leaves room for 3 and 4; [SEP] is kept, and two pads bring the length to 6.
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{1, 3, 4, 2, 9, 9}));
  EXPECT_EQ(e->attention_mask, (std::vector<std::uint32_t>{1, 1, 1, 1, 0, 0}));
  // Padding counts as special here, while the attention mask sets it apart from [CLS] and [SEP].
  EXPECT_EQ(e->special_tokens_mask, (std::vector<std::uint32_t>{1, 0, 0, 1, 1, 1}));
  // With a fixed strategy the length does not depend on the longest text of the batch, and even
  // the empty text is filled up to 6.
  const std::vector<std::string> texts = {"a", "unaffable", ""};
  auto batch = t->encode_batch(texts, true);
  ASSERT_TRUE(batch.has_value());
  for (const auto& enc : *batch) EXPECT_EQ(enc.size(), 6u);

  // The file still loads; the refusal comes only from encoding with special tokens, when there is
  // no room for both.
  file["truncation"]["max_length"] = 1;  // less than the two special tokens
  auto tight = Tokenizer::from_json_text(file.dump());
  ASSERT_TRUE(tight.has_value());
  auto refused = tight->encode("a", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TokenizerError::Kind::Encode);
}

TEST(TokenizersReader, OneTokenizerEncodesOnManyThreadsAtOnce) {
  json file = bpe_file();
  file["pre_tokenizer"] = {{"type", "Split"}, {"pattern", json{{"Regex", "\\s+"}}}, {"behavior", "Removed"}};
  auto t = Tokenizer::from_json_text(file.dump());
  ASSERT_TRUE(t.has_value()) << t.error().display();
  const std::string text = "abc bcab abcabc ab c";
  // Worked out on one thread first, as the reference. Whitespace is removed, so the words merge
  // separately: 4, then 5 3, then 4 4, then 3, then 2.
  const auto expected = ids_of(*t, text);
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write to the same element and no lock is needed.
  std::vector<int> mismatches(4, 0);
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 500; ++round) {
        auto e = t->encode(text, true);
        if (!e || e->ids != expected) ++mismatches[i];
      }
    });
  }
  // Joining must come before the counters are read, and destroying a thread that is still joinable
  // would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

TEST(TokenizersReader, MissingFileIsALoadError) {
  // A file that cannot be opened comes back as an error value like any other load failure, not as
  // an exception.
  auto t = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().display().find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace travik::tokenizers
