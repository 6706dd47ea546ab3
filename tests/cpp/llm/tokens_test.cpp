// Token estimates, context windows, provider key variables, the chat window and exact BPE counting.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "llm/counting/chat_window.h"
#include "llm/counting/context_window.h"
#include "llm/counting/encoding_registry.h"
#include "llm/counting/estimate.h"
#include "llm/counting/model_encodings.h"
#include "llm/counting/rank_source_internal.h"
#include "llm/counting/tiktoken_counter.h"
#include "llm/providers/common/provider_keys.h"
#include "net/http/default_http_client.h"
#include "support/mock_http.h"
#include "tokenizers/tiktoken/byte_pair_internal.h"
#include "tokenizers/tiktoken/encoding_spec.h"
#include "tokenizers/tiktoken/rank_table_internal.h"
#include "tokenizers/tiktoken/split_pattern_internal.h"
#include "base/json/fwd.h"

namespace fs = std::filesystem;
using namespace travik::llm::counting;
using namespace travik::tokenizers::tiktoken;
using travik::llm::TravikError;
using travik::llm::providers::env_var_for_provider;
using travik::llm::providers::kProviderEnvVars;
using travik::llm::providers::resolve_api_key;

namespace {

const fs::path kDataDir = travik::testing::source_dir() / "data" / "tiktoken";

// Every load in this binary reads the rank files shipped in the repository, never the network.
const bool kEnvReady = [] {
  ::setenv(std::string(kEncodingsDirVar).c_str(), kDataDir.c_str(), 1);
  return true;
}();

MessageText message(std::string role, std::optional<std::string> text) {
  return MessageText{std::move(role), std::move(text), std::nullopt, {}};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A client that ignores the developer's proxy variables.
std::shared_ptr<travik::net::http::HttpClient> direct_client() {
  return travik::net::http::DefaultHttpClient::with_config({}, travik::net::http::TransportEnvironment{}).value();
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("travik-tokens-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const Encoding& encoding(std::string_view name) {
  auto loaded = load_encoding(name);
  EXPECT_TRUE(loaded.has_value()) << name << ": " << (loaded ? "" : loaded.error().display());
  return **loaded;
}

}  // namespace

TEST(TokenEstimate, BytesOverRatioRoundedUp) {
  struct Case {
    std::string text;
    double ratio;
    std::uint64_t expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"", 3.5, 0},
      {"Hello, world!", 3.5, 4},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3.5, 4},  // seven two-byte characters
      {"1234567", 3.5, 2},                                                   // exact multiple stays
      {"x", 3.5, 1},
      {"12345678", 4.0, 2},
      // Ratios nobody should pass still give a defined answer.
      {"abc", 0.0, UINT64_MAX},
      {"", 0.0, 0},
      {"abc", -1.0, 0},
      {"abc", nan, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_tokens(c.text, c.ratio), c.expected) << '"' << c.text << "\" at " << c.ratio;
  }
}

TEST(TokenEstimate, MessageLists) {
  EXPECT_EQ(estimate_message_list_tokens({}), 3u);
  const std::vector<MessageText> one_system = {message("system", "You are helpful.")};
  EXPECT_EQ(estimate_message_list_tokens(one_system), 3u + 4u + 5u);
  const std::vector<MessageText> image_only = {message("user", std::nullopt)};
  EXPECT_EQ(estimate_message_list_tokens(image_only), 3u + 4u);
  const std::vector<MessageText> huge = {message("user", "abc"), message("user", "abc")};
  EXPECT_EQ(estimate_message_list_tokens(huge, 0.0), UINT64_MAX);  // saturates instead of wrapping
}

TEST(TokenEstimate, CounterRemainingAndCountedBytes) {
  const std::vector<MessageText> two = {message("system", "You are helpful."), message("user", "abcdefg")};
  const EstimateCounter counter{.context_size = 20, .chars_per_token = 3.5};
  EXPECT_EQ(counter.count_message_tokens(two), 3u + 9u + 6u);
  EXPECT_EQ(counter.remaining_tokens(two), 2u);
  EXPECT_EQ((EstimateCounter{.context_size = 17}.remaining_tokens(two)), 0u);  // never below zero
  EXPECT_EQ(EstimateCounter{}.context_window(), 128000u);

  MessageText call = message("assistant", std::nullopt);
  call.tool_call_id = "id";
  call.tool_calls = {{"f", "{}"}, {"gh", "[1]"}};
  const std::vector<MessageText> all = {message("user", "abc"), call};
  EXPECT_EQ(counted_bytes(all), 4u + 3u + 9u + 2u + 3u + 5u);
}

TEST(ContextWindow, FirstMatchingRuleWins) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"gpt-4.1", 1048576},
      {"gpt-4.1-mini", 1048576},
      {"gpt-4o", 128000},
      {"gpt-4o-mini", 128000},
      {"chatgpt-4o-latest", 128000},
      {"GPT-4o", 128000},  // case-sensitive: only the default applies
      {"o3", 200000},
      {"o3-mini", 200000},
      {"o4-mini", 200000},
      {"claude-3-5-sonnet", 200000},
      {"my-pro3ject", 200000},  // "o3" anywhere, even inside a word
      {"gemini-2.5-pro", 1048576},
      {"gemini-2.0-flash-exp", 1048576},
      {"gemini-1.5-pro", 128000},
      {"gpt-4.1-o3", 1048576},        // "gpt-4.1" is tested before "o3"
      {"claude-gemini-2.5", 200000},  // "claude" is tested before "gemini-2.5"
      {"llama-3", 128000},
      {"", 128000},
  };
  for (const auto& [model, window] : cases) EXPECT_EQ(get_context_window(model), window) << model;
}

TEST(ProviderKeys, ExactNamesOnly) {
  EXPECT_EQ(kProviderEnvVars.size(), 15u);
  for (const auto& [name, variable] : kProviderEnvVars) EXPECT_EQ(env_var_for_provider(name), variable) << name;
  EXPECT_EQ(env_var_for_provider("bedrock"), "AWS_ACCESS_KEY_ID");
  EXPECT_EQ(env_var_for_provider("azure"), "AZURE_OPENAI_API_KEY");
  EXPECT_EQ(env_var_for_provider("fal"), "FAL_KEY");
  EXPECT_EQ(env_var_for_provider("OpenAI"), std::nullopt);
  EXPECT_EQ(env_var_for_provider("openai "), std::nullopt);
  EXPECT_EQ(env_var_for_provider(""), std::nullopt);
}

namespace {

std::vector<std::string> window_texts(const ChatWindow<MessageText>& window) {
  std::vector<std::string> out;
  for (const auto& m : window.messages()) out.push_back(m.role + ":" + m.text.value_or("<image>"));
  return out;
}

}  // namespace

TEST(ChatWindow, EmptyWindow) {
  ChatWindow<MessageText> window(2);
  EXPECT_EQ(window.token_count(), 3u);
  EXPECT_EQ(window.remaining_tokens(), 0u);
  EXPECT_EQ(ChatWindow<MessageText>(4096).remaining_tokens(), 4093u);
  window.clear();
  EXPECT_EQ(window.token_count(), 3u);
}

TEST(ChatWindow, EvictsOldestNonSystemMessages) {
  const std::string b35(35, 'x');
  {
    // 3 + 4 + 2 = 9 fits a budget of 10; a 1-byte user message (14) is evicted again at once.
    ChatWindow<MessageText> window(10, 3.5);
    window.add(message("system", "1234567"));
    EXPECT_EQ(window.token_count(), 9u);
    window.add(message("user", "u"));
    EXPECT_EQ(window_texts(window), std::vector<std::string>{"system:1234567"});
  }
  {
    ChatWindow<MessageText> window(20);
    window.add(message("system", b35));
    EXPECT_EQ(window.token_count(), 17u);
    window.add(message("user", b35));
    EXPECT_EQ(window.messages().size(), 1u);
    window.add(message("system", b35));
    EXPECT_EQ(window.messages().size(), 2u);  // system messages stay, over budget
    EXPECT_EQ(window.token_count(), 31u);
    EXPECT_EQ(window.remaining_tokens(), 0u);
  }
  {
    ChatWindow<MessageText> window(100);
    window.add(message("user", std::string(1000, 'x')));
    EXPECT_TRUE(window.messages().empty());
    EXPECT_EQ(window.token_count(), 3u);
  }
  {
    ChatWindow<MessageText> window(0);
    window.add(message("user", "a"));
    window.add(message("system", "s"));
    window.add(message("assistant", "b"));
    EXPECT_EQ(window_texts(window), std::vector<std::string>{"system:s"});
  }
  {
    // Oldest first, even when a newer message is larger; media-only messages count 4.
    ChatWindow<MessageText> window(40);
    window.add(message("system", "s"));
    window.add(message("user", "small"));
    window.add(message("user", std::nullopt));
    window.add(message("assistant", std::string(70, 'y')));  // 20 tokens: 3+5+6+5+24 = 43 > 40
    EXPECT_EQ(window_texts(window),
              (std::vector<std::string>{"system:s", "user:<image>", "assistant:" + std::string(70, 'y')}));
    EXPECT_EQ(window.token_count(), 3u + 5u + 4u + 24u);
  }
}

TEST(ModelEncodings, ExactNamesThenPrefixes) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"gpt-4o", "o200k_base"},
      {"gpt-4o-mini", "o200k_base"},
      {"o1", "o200k_base"},
      {"o4-mini", "o200k_base"},
      {"gpt-5", "o200k_base"},
      {"gpt-5-nano", "o200k_base"},
      {"gpt-4.5-preview", "o200k_base"},
      {"chatgpt-4o-latest", "o200k_base"},
      {"gpt-4", "cl100k_base"},
      {"gpt-4-32k", "cl100k_base"},
      {"gpt-3.5-turbo", "cl100k_base"},
      {"gpt-3.5-turbo-0125", "cl100k_base"},
      {"gpt-35-turbo-16k", "cl100k_base"},
      {"text-embedding-3-small", "cl100k_base"},
      {"ft:gpt-4o-mini:org", "o200k_base"},
      {"ft:gpt-4-0613:org", "cl100k_base"},
      {"ft:davinci-002:org", "cl100k_base"},
      {"text-davinci-003", "p50k_base"},
      {"code-davinci-002", "p50k_base"},
      {"text-davinci-edit-001", "p50k_edit"},
      {"davinci", "r50k_base"},
      {"code-search-ada-code-001", "r50k_base"},
      {"gpt2", "gpt2"},
      {"gpt-2", "gpt2"},
      {"gpt-oss-20b", "o200k_harmony"},
      {"llama-3", std::nullopt},
      {"GPT-4o", std::nullopt},
      {"gpt-5x", std::nullopt},  // neither the exact "gpt-5" nor the prefix "gpt-5-"
      {"", std::nullopt},
  };
  for (const auto& [model, expected] : cases) EXPECT_EQ(encoding_for_model(model), expected) << model;
}

TEST(TiktokenCounter, CreateAndFailureTexts) {
  auto gpt35 = TiktokenCounter::create("gpt-3.5-turbo");
  ASSERT_TRUE(gpt35.has_value());
  EXPECT_EQ(gpt35->tokens_per_message(), 4);
  EXPECT_EQ(gpt35->context_window(), 128000u);
  EXPECT_EQ(gpt35->bpe().name(), "cl100k_base");

  auto gpt4o = TiktokenCounter::create("gpt-4o-mini");
  ASSERT_TRUE(gpt4o.has_value());
  EXPECT_EQ(gpt4o->tokens_per_message(), 3);
  EXPECT_EQ(gpt4o->bpe().name(), "o200k_base");
  EXPECT_EQ(TiktokenCounter::create("gpt-4.1")->context_window(), 1048576u);

  struct Failure {
    std::string model;
    std::string display;
  };
  const std::vector<Failure> failures = {
      {"llama-3", "unsupported: Unknown model for token counting: llama-3: No tokenizer found for model llama-3"},
      {"gpt-oss-120b",
       "unsupported: Unknown model for token counting: gpt-oss-120b: no rank data is available for encoding "
       "o200k_harmony"},
  };
  for (const auto& f : failures) {
    auto counter = TiktokenCounter::create(f.model);
    ASSERT_FALSE(counter.has_value()) << f.model;
    EXPECT_EQ(counter.error().kind(), TravikError::Kind::Unsupported);
    EXPECT_EQ(counter.error().display(), f.display);
  }
}

TEST(TiktokenCounter, CountsTextsAndMessages) {
  auto counter = *TiktokenCounter::create("gpt-4");
  EXPECT_EQ(counter.count_tokens("Hello, world!"), 4u);
  EXPECT_EQ(counter.count_tokens(""), 0u);
  EXPECT_EQ(counter.count_tokens("<|endoftext|>"), 1u);  // special tokens are allowed
  EXPECT_EQ(counter.count_tokens("a<|endoftext|>b"), 3u);

  EXPECT_EQ(counter.count_message_tokens({}), 3u);
  EXPECT_EQ(counter.remaining_tokens({}), 128000u - 3u);

  const auto tokens = [&](std::string_view text) { return counter.count_tokens(text); };
  MessageText user = message("user", "Hello, world!");
  const std::uint64_t base = 3 + 3 + tokens("user") + 4;
  EXPECT_EQ(counter.count_message_tokens(std::vector{user}), base);

  user.tool_call_id = "call_abc123";
  EXPECT_EQ(counter.count_message_tokens(std::vector{user}), base + tokens("call_abc123"));

  MessageText assistant = message("assistant", std::nullopt);
  assistant.tool_calls = {{"get_weather", R"({"city":"Paris"})"}, {"now", "{}"}};
  EXPECT_EQ(counter.count_message_tokens(std::vector{assistant}),
            3 + 3 + tokens("assistant") + tokens("get_weather") + 5 + tokens("now") + tokens("{}"));

  const MessageText image_only = message("user", std::nullopt);
  EXPECT_EQ(counter.count_message_tokens(std::vector{image_only}), 3 + 3 + tokens("user"));
}

TEST(Encoding, SpecialTokensMatchTheShippedDescriptions) {
  for (const auto& spec : all_encoding_specs()) {
    if (spec.rank_file.empty()) continue;
    const auto description = travik::Json::parse(read_file(kDataDir / (std::string(spec.name) + ".json")));
    std::map<std::string, std::uint32_t> expected = description.at("special_tokens");
    std::map<std::string, std::uint32_t> compiled;
    for (const auto& special : spec.special_tokens) compiled[std::string(special.text)] = special.rank;
    EXPECT_EQ(compiled, expected) << spec.name;
    EXPECT_EQ(sha256_hex(read_file(kDataDir / (std::string(spec.rank_file) + ".tiktoken"))), spec.rank_file_sha256)
        << spec.name;
  }
}

TEST(Encoding, PatternDialectIsTranslated) {
  EXPECT_EQ(translate_pattern(R"(\s+(?!\S)|[^\s\p{Lt}]$)"),
            R"([\x{09}-\x{0D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]+)"
            R"((?![^\x{09}-\x{0D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]))"
            R"(|[^\x{09}-\x{0D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
            R"(\p{Lt}]\z)");
  EXPECT_EQ(translate_pattern(R"([$]\$)"), R"([$]\$)");

  const auto pieces = [](std::string_view pattern, std::string_view text) {
    auto compiled = SplitPattern::compile(pattern);
    EXPECT_TRUE(compiled.has_value());
    std::vector<std::string> out;
    compiled->split(text, [&](std::string_view piece) { out.emplace_back(piece); });
    return out;
  };
  // U+180E is not white space; `$` does not match before a final newline; letters added after Unicode 14
  // (U+31350, CJK extension H) are letters.
  EXPECT_EQ(pieces(R"(\s+|\S+)", "a\xe1\xa0\x8e b"), (std::vector<std::string>{"a\xe1\xa0\x8e", " ", "b"}));
  EXPECT_EQ(pieces(R"(a$|.|\n)", "a\n"), (std::vector<std::string>{"a", "\n"}));
  EXPECT_EQ(pieces(R"(\p{L}+|.)", "x\xf0\xb1\x8d\x90y"), (std::vector<std::string>{"x\xf0\xb1\x8d\x90y"}));
  // Invalid UTF-8 bytes become pieces of their own; nothing is lost.
  EXPECT_EQ(pieces(R"(\p{L}+|\s)", "ab\xff\xfe cd"), (std::vector<std::string>{"ab", "\xff\xfe", " ", "cd"}));
  EXPECT_FALSE(SplitPattern::compile("(unclosed").has_value());
}

TEST(Encoding, HeapAndRescanMergesAgree) {
  auto table = RankTable::parse(read_file(kDataDir / "cl100k_base.tiktoken"));
  ASSERT_TRUE(table.has_value());
  std::mt19937 rng(7);
  const std::string alphabet = "aab  e\n\tthe ing\xe4\xb8\xad\xf0\x9f\x91\x8d";
  for (int round = 0; round < 300; ++round) {
    std::string piece;
    const int length = 2 + static_cast<int>(rng() % 120);
    for (int i = 0; i < length; ++i) piece += alphabet[rng() % alphabet.size()];
    std::vector<std::uint32_t> by_rescan, by_heap;
    byte_pair_merge(*table, piece, by_rescan);
    byte_pair_merge(*table, piece, by_heap, 0);
    ASSERT_EQ(by_rescan, by_heap) << "round " << round;
  }
}

// The heap merge as it was before its memory was cut: next, prev and rank arrays per byte. Kept as the
// reference the current merge must agree with on every piece.
std::vector<std::uint32_t> reference_merge(const RankTable& ranks, std::string_view piece) {
  constexpr std::uint32_t kNone = RankTable::kNone;
  const auto n = static_cast<std::uint32_t>(piece.size());
  std::vector<std::uint32_t> next(n), prev(n), rank(n);
  std::vector<bool> dead(n, false);
  using Entry = std::pair<std::uint32_t, std::uint32_t>;
  std::vector<Entry> heap;
  for (std::uint32_t idx = 0; idx < n; ++idx) {
    next[idx] = idx + 1;
    prev[idx] = idx == 0 ? n : idx - 1;
    rank[idx] = idx + 1 < n ? ranks.rank(piece.substr(idx, 2)) : kNone;
    if (rank[idx] != kNone) heap.emplace_back(rank[idx], idx);
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  const auto update = [&](std::uint32_t node) {
    const std::uint32_t right = next[node];
    rank[node] = right >= n ? kNone : ranks.rank(piece.substr(node, next[right] - node));
    if (rank[node] != kNone) {
      heap.emplace_back(rank[node], node);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const auto [entry_rank, node] = heap.back();
    heap.pop_back();
    if (dead[node] || rank[node] != entry_rank) continue;
    const std::uint32_t right = next[node];
    dead[right] = true;
    next[node] = next[right];
    if (next[right] < n) prev[next[right]] = node;
    update(node);
    if (prev[node] < n) update(prev[node]);
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t node = 0; node < n; node = next[node]) starts.push_back(node);
  starts.push_back(n);
  return starts;
}

TEST(Encoding, HeapMergeAgreesWithTheReferenceOnGeneratedPieces) {
  for (const std::string_view name : {"cl100k_base", "o200k_base"}) {
    auto table = RankTable::parse(read_file(kDataDir / (std::string(name) + ".tiktoken")));
    ASSERT_TRUE(table.has_value());
    std::mt19937 rng(23);
    // Small alphabets make long runs of mergeable pairs; the larger one mixes words, spaces and UTF-8.
    const std::vector<std::string> alphabets = {
        "a", "ab", "aab", " \n", "=-", "0123456789", "aab  e\n\tthe ing\xe4\xb8\xad\xf0\x9f\x91\x8d", "the ring sing"};
    for (int round = 0; round < 600; ++round) {
      const std::string& alphabet = alphabets[round % alphabets.size()];
      std::string piece;
      const int length = 2 + static_cast<int>(rng() % (round % 10 == 0 ? 20000 : 600));
      for (int i = 0; i < length; ++i) piece += alphabet[rng() % alphabet.size()];
      const auto expected = reference_merge(*table, piece);
      std::vector<std::uint32_t> by_heap, by_tight_heap;
      byte_pair_merge(*table, piece, by_heap, 0);
      ASSERT_EQ(by_heap, expected) << name << " round " << round;
      byte_pair_merge(*table, piece, by_tight_heap, 0, 0);  // no spare room: stale entries are swept often
      ASSERT_EQ(by_tight_heap, expected) << name << " round " << round;
      if (table->rank(piece) == RankTable::kNone) {
        ASSERT_EQ(piece_token_count(*table, piece), expected.size() - 1) << name << " round " << round;
      }
    }
  }
}

TEST(Encoding, MegabyteRunsStayNearLinear) {
  // A single piece of a megabyte: quadratic merging would take minutes here.
  const std::vector<std::tuple<std::string_view, char, std::uint64_t>> cases = {
      {"cl100k_base", 'a', 125000}, {"cl100k_base", ' ', 7813},  {"cl100k_base", '.', 15625},
      {"o200k_base", 'A', 125000},  {"o200k_base", '\n', 62500},
  };
  for (const auto& [name, c, expected] : cases) {
    const std::string text(1'000'000, c);
    const Encoding& bpe = encoding(name);
    EXPECT_EQ(bpe.count_tokens(text), expected) << name << " '" << c << "'";
    if (c == 'a') {
      EXPECT_EQ(bpe.encode(text).size(), expected);  // the id path merges the same way
    }
  }
}

TEST(Encoding, InvalidUtf8IsCountedNotDropped) {
  const Encoding& bpe = encoding("o200k_base");
  const std::string text = "ok \xff\xfe\xfd then \xc3";
  EXPECT_EQ(bpe.count_tokens(text), bpe.encode(text).size());
  EXPECT_GE(bpe.count_tokens(text), 5u);
}

TEST(Encoding, LoadedOncePerProcess) {
  std::vector<const Encoding*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = load_encoding("p50k_edit")->get(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* e : seen) EXPECT_EQ(e, seen[0]);
  EXPECT_EQ(load_encoding("p50k_edit")->get(), seen[0]);
  EXPECT_EQ(load_encoding("nope").error().display(), "unsupported: unknown encoding nope");
}

// Every key of the shipped files, every three-byte character and near misses (a key cut short, a key with one
// more byte, a key with its last byte changed) give what a plain map of the file gives, whichever path answers.
TEST(RankFile, LookupsAgreeWithAPlainMap) {
  for (const std::string_view name : {"cl100k_base", "o200k_base"}) {
    const std::string file = read_file(kDataDir / (std::string(name) + ".tiktoken"));
    auto table = RankTable::parse(file);
    ASSERT_TRUE(table.has_value());
    std::unordered_map<std::string, std::uint32_t> plain;
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string key;
      ASSERT_TRUE(decode_base64(std::string_view(line).substr(0, space), key));
      plain[key] = static_cast<std::uint32_t>(std::stoul(line.substr(space + 1)));
    }
    const auto expect_same = [&](const std::string& key) {
      const auto it = plain.find(key);
      ASSERT_EQ(table->rank(key), it == plain.end() ? RankTable::kNone : it->second) << name << " " << key;
    };
    for (const auto& [key, rank] : plain) {
      expect_same(key);
      if (key.size() > 1) expect_same(key.substr(0, key.size() - 1));
      expect_same(key + key.back());
      std::string changed = key;
      changed.back() = static_cast<char>(changed.back() ^ 0x01);
      expect_same(changed);
      if (HasFatalFailure()) return;
    }
    for (unsigned cp = 0x800; cp < 0x10000; ++cp) {
      const std::string character = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                                     static_cast<char>(0x80 | (cp & 0x3F))};
      expect_same(character);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(RankFile, ParseErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IQ== 0\nnot-base64! 1\n", "invalid rank file: bad line 2"},
      {"IQ==\n", "invalid rank file: bad line 1"},
      {"IQ== x\n", "invalid rank file: bad line 1"},
      {"IQ== 4294967295\n", "invalid rank file: bad line 1"},
      {"IQ== 0\r\n\nIg== 1\n", "invalid rank file: byte 0 has no rank"},
  };
  for (const auto& [file, error] : cases) {
    auto table = RankTable::parse(file);
    ASSERT_FALSE(table.has_value()) << file;
    EXPECT_EQ(table.error(), error) << file;
  }
}

TEST(RankSource, EnvironmentChoosesDirectories) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"TRAVIK_TIKTOKEN_DIR", "TIKTOKEN_CACHE_DIR", "XDG_CACHE_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  const auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  set("TRAVIK_TIKTOKEN_DIR", "/enc");
  set("TIKTOKEN_CACHE_DIR", "/tk");
  set("XDG_CACHE_HOME", "/xdg");
  set("HOME", "/home/u");
  auto source = rank_source_from_env();
  EXPECT_EQ(source.encodings_dir, fs::path("/enc"));
  EXPECT_EQ(source.cache_dir, fs::path("/tk"));
  EXPECT_EQ(source.base_url, "https://openaipublic.blob.core.windows.net/encodings/");
  set("TIKTOKEN_CACHE_DIR", "");  // empty: no cache at all
  EXPECT_EQ(rank_source_from_env().cache_dir, std::nullopt);
  set("TIKTOKEN_CACHE_DIR", nullptr);
  EXPECT_EQ(rank_source_from_env().cache_dir, fs::path("/xdg/travik/tiktoken"));
  set("XDG_CACHE_HOME", nullptr);
  EXPECT_EQ(rank_source_from_env().cache_dir, fs::path("/home/u/.cache/travik/tiktoken"));
  set("TRAVIK_TIKTOKEN_DIR", nullptr);
  EXPECT_EQ(rank_source_from_env().encodings_dir, std::nullopt);
  for (const auto& s : saved) set(s.name.c_str(), s.value ? s.value->c_str() : nullptr);
}

TEST(RankSource, ChecksEveryFileAgainstItsDigest) {
  const EncodingSpec& spec = *find_encoding_spec("r50k_base");
  const std::string good = read_file(kDataDir / "r50k_base.tiktoken");
  const std::string bad = "not a rank file\n";
  const std::string bad_sha = "7bc875aeaa3b24f0f5bc4292c27a43a264a5dff543fd7d817a2203cc93b606a4";
  TempDir tmp;
  const fs::path dir = tmp.path() / "enc", cache = tmp.path() / "cache";
  fs::create_directories(dir);

  RankSource local;
  local.encodings_dir = dir;
  local.protocols = "file";  // a download attempt here fails instead of reaching out
  local.base_url = "file://" + (tmp.path() / "nowhere").string() + "/";
  write_file(dir / "r50k_base.tiktoken", bad);
  auto mismatch = read_rank_file(spec, local);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().display(), "unsupported: hash mismatch for " + (dir / "r50k_base.tiktoken").string() +
                                            " (expected sha256 " + std::string(spec.rank_file_sha256) + ", got " +
                                            bad_sha + ")");

  // Downloads: a corrupt file is refused and not cached; a good one is cached under the SHA-1 of its URL.
  travik::testing::MockHttp server;
  const auto serve = [&](const std::string& bytes) {
    server.reset();
    server.add_route({{"path", "/encodings/r50k_base.tiktoken"}, {"body", bytes}});
  };
  RankSource remote;
  remote.cache_dir = cache;
  remote.base_url = server.url("/encodings/");
  remote.protocols = "http";
  remote.http_client = direct_client();
  const std::string url = remote.base_url + "r50k_base.tiktoken";
  serve(bad);
  auto refused = read_rank_file(spec, remote);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "unsupported: hash mismatch for " + url + " (expected sha256 " +
                                           std::string(spec.rank_file_sha256) + ", got " + bad_sha + ")");
  EXPECT_FALSE(fs::exists(cache / sha1_hex(url)));

  serve(good);
  auto fetched = read_rank_file(spec, remote);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
  EXPECT_EQ(*fetched, good);
  EXPECT_EQ(read_file(cache / sha1_hex(url)), good);

  // Served from the cache once the source is gone; a corrupt cache entry is fetched again.
  server.reset();
  EXPECT_TRUE(read_rank_file(spec, remote).has_value());
  write_file(cache / sha1_hex(url), bad);
  auto gone = read_rank_file(spec, remote);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().display().starts_with("unsupported: cannot download " + url + ": "))
      << gone.error().display();

  // Only the allowed protocols are ever used: the default is HTTPS alone.
  RankSource https_only = remote;
  https_only.protocols = "https";
  serve(good);
  fs::remove(cache / sha1_hex(url));
  EXPECT_FALSE(read_rank_file(spec, https_only).has_value());

  auto harmony = read_rank_file(*find_encoding_spec("o200k_harmony"), remote);
  ASSERT_FALSE(harmony.has_value());
  EXPECT_EQ(harmony.error().display(), "unsupported: no rank data is available for encoding o200k_harmony");
}

TEST(RankSource, DownloadsFollowRedirectsAndReportFailuresAsLibcurlDid) {
  const EncodingSpec& spec = *find_encoding_spec("r50k_base");
  const std::string good = read_file(kDataDir / "r50k_base.tiktoken");
  travik::testing::MockHttp server;
  const std::string file_path = "/encodings/r50k_base.tiktoken";
  const auto redirect = [&](std::string location) {
    const auto headers = travik::Json::array({travik::Json::array({"Location", location})});
    return travik::Json{{"path", file_path}, {"status", 302}, {"headers", headers}};
  };
  const travik::Json moved = {{"path", "/moved/r50k_base.tiktoken"}, {"body", good}};
  struct Case {
    std::string name;
    travik::Json routes;
    std::string error;  // empty: the file arrives
  };
  using Routes = travik::Json;
  const std::vector<Case> cases = {
      {"absolute redirect", Routes::array({redirect(server.url("/moved/r50k_base.tiktoken")), moved}), ""},
      {"absolute-path redirect", Routes::array({redirect("/moved/r50k_base.tiktoken"), moved}), ""},
      {"relative redirect", Routes::array({redirect("../moved/r50k_base.tiktoken"), moved}), ""},
      {"not found", Routes::array(), "The requested URL returned error: 404"},
      {"server error", Routes::array({Routes{{"path", file_path}, {"status", 500}}}),
       "The requested URL returned error: 500"},
      {"redirect loop", Routes::array({redirect(file_path)}), "Maximum (5) redirects followed"},
      {"redirect to a refused scheme", Routes::array({redirect("https://127.0.0.1:1/r50k_base.tiktoken")}),
       "Protocol \"https\" not supported or disabled in libcurl"},
  };
  RankSource remote;
  remote.base_url = server.url("/encodings/");
  remote.protocols = "http";
  remote.http_client = direct_client();
  const std::string url = remote.base_url + "r50k_base.tiktoken";
  for (const auto& c : cases) {
    server.reset();
    server.add_route(c.routes);
    auto bytes = read_rank_file(spec, remote);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.has_value()) << c.name << ": " << bytes.error().display();
      EXPECT_EQ(*bytes, good) << c.name;
    } else {
      ASSERT_FALSE(bytes.has_value()) << c.name;
      EXPECT_EQ(bytes.error().display(), "unsupported: cannot download " + url + ": " + c.error) << c.name;
    }
  }
}

TEST(RankSource, DownloadErrorsShowNoKeyFromTheUrl) {
  const EncodingSpec& spec = *find_encoding_spec("r50k_base");
  travik::testing::MockHttp server;
  server.add_route({{"path", "/bad/r50k_base.tiktoken"}, {"body", "not the ranks"}});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string file = "r50k_base.tiktoken";
  struct Case {
    std::string base_url;
    std::string error;  // empty: a transport failure, checked for the canary only
  };
  const std::vector<Case> cases = {
      {"http://user:CANARY@" + host + "/gone/",
       "unsupported: cannot download http://" + host + "/gone/" + file + ": The requested URL returned error: 404"},
      {"http://" + host + "/gone/?api_key=CANARY&f=",
       "unsupported: cannot download http://" + host +
           "/gone/?api_key=[REDACTED]&f=[REDACTED]: The requested URL returned error: 404"},
      {"http://user:CANARY@" + host + "/bad/", "unsupported: hash mismatch for http://" + host + "/bad/" + file +
                                                   " (expected sha256 " + std::string(spec.rank_file_sha256) +
                                                   ", got " + sha256_hex("not the ranks") + ")"},
      {"http://user:CANARY@127.0.0.1:1/e/?api_key=CANARY&f=", ""},
  };
  for (const auto& c : cases) {
    RankSource remote;
    remote.base_url = c.base_url;
    remote.protocols = "http";
    remote.http_client = direct_client();
    auto bytes = read_rank_file(spec, remote);
    ASSERT_FALSE(bytes.has_value()) << c.base_url;
    const std::string shown = bytes.error().display();
    EXPECT_EQ(shown.find("CANARY"), std::string::npos) << shown;
    if (c.error.empty())
      EXPECT_TRUE(
          shown.starts_with("unsupported: cannot download http://127.0.0.1:1/e/?api_key=[REDACTED]&f=[REDACTED]: "))
          << shown;
    else EXPECT_EQ(shown, c.error);
  }
}

TEST(RankSource, DownloadsGoThroughTheClientsProxy) {
  const EncodingSpec& spec = *find_encoding_spec("r50k_base");
  travik::testing::MockHttp server;
  travik::testing::MockHttp proxy(travik::testing::MockHttp::Options{nullptr, true});
  server.add_route({{"path", "/encodings/r50k_base.tiktoken"}, {"body", read_file(kDataDir / "r50k_base.tiktoken")}});
  travik::net::http::TransportEnvironment environment;
  environment.http_proxy = proxy.origin();
  RankSource remote;
  remote.base_url = server.url("/encodings/");
  remote.protocols = "http";
  remote.http_client = travik::net::http::DefaultHttpClient::with_config({}, environment).value();
  ASSERT_TRUE(read_rank_file(spec, remote).has_value());
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], remote.base_url + "r50k_base.tiktoken");
}
