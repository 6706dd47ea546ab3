// ProviderHttp error builders and their header and body rules.
#include "llm/provider_http_error.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"

using travik::llm::ProviderHttpError;
using travik::llm::TravikError;
using travik::net::http::HeaderPairs;
using travik::net::http::HttpResponse;
namespace pe = travik::llm::provider_error;

TEST(ProviderHttpError, RetryAfter) {
  struct Case {
    HeaderPairs headers;
    std::optional<std::uint64_t> expected;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {{{"Retry-After", "120"}}, 120000},
      {{{"retry-after", "1.5"}}, 1500},
      {{{"RETRY-AFTER", "0.0004"}}, 0},
      {{{"retry-after", "0"}}, 0},
      {{{"retry-after", "-0"}}, 0},
      {{{"retry-after", "+2"}}, 2000},
      {{{"retry-after", ".5"}}, 500},
      {{{"retry-after", "2."}}, 2000},
      {{{"retry-after", "1e3"}}, 1000000},
      {{{"retry-after", "2.5E-1"}}, 250},
      {{{"retry-after", "1e300"}}, kMax},
      {{{"retry-after", "18446744073709552"}}, kMax},
      {{{"retry-after", "1e-400"}}, 0},
      {{{"retry-after", "-1"}}, std::nullopt},
      {{{"retry-after", "NaN"}}, std::nullopt},
      {{{"retry-after", "inf"}}, std::nullopt},
      {{{"retry-after", "infinity"}}, std::nullopt},
      {{{"retry-after", "1e400"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", " 5"}}, std::nullopt},
      {{{"retry-after", "5 "}}, std::nullopt},
      {{{"retry-after", "0x10"}}, std::nullopt},
      {{{"retry-after", ""}}, std::nullopt},
      {{{"retry-after", "."}}, std::nullopt},
      {{{"retry-after", "1e"}}, std::nullopt},
      {{{"retry-after", "1,5"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"x-retry-after", "5"}}, std::nullopt},
      {{{"retry-after", "soon"}, {"retry-after", "5"}}, std::nullopt},  // only the first one counts
      {{{"other", "x"}, {"Retry-After", "3"}, {"retry-after", "bad"}}, 3000},
  };
  for (const auto& c : cases) {
    std::string label = c.headers.empty() ? "(none)" : c.headers.front().second;
    EXPECT_EQ(pe::retry_after_ms(c.headers), c.expected) << label;
  }
}

TEST(ProviderHttpError, RequestIdPrecedence) {
  struct Case {
    HeaderPairs headers;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"request-id", "r"}, {"x-request-id", "x"}}, "x"},
      {{{"request-id", "r"}, {"x-request-id", "x"}, {"X-Fal-Request-Id", "f"}}, "f"},
      {{{"Request-ID", "r"}}, "r"},
      {{{"x-request-id", "first"}, {"X-Request-Id", "second"}}, "first"},
      {{{"x-request-id", ""}}, ""},
      {{{"x-requestid", "no"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pe::request_id_from_headers(c.headers), c.expected);
}

TEST(ProviderHttpError, DetailExtraction) {
  struct Case {
    std::string body;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"message":"bad model","type":"x"}})", "bad model"},
      {R"({"error":"plain"})", "plain"},
      {R"({"message":"m","detail":"d"})", "d"},
      {R"({"message":"m","error":"e"})", "m"},
      {R"({"detail":[{"loc":["body"],"msg":"x"}],"message":"m"})", std::nullopt},
      {R"({"detail":"a","detail":"b"})", std::nullopt},
      {R"({"error":"a","error":"b"})", std::nullopt},
      {R"({"other":1,"other":2,"message":"m"})", "m"},
      {R"({"detail":null,"message":"m"})", "m"},
      {R"({"detail":null,"message":null,"error":{"message":"inner"}})", "inner"},
      {R"({"message":5})", std::nullopt},
      {R"({"error":{"message":5}})", std::nullopt},
      {R"({"error":{"code":1}})", std::nullopt},
      {R"({"error":["x"]})", std::nullopt},
      {R"({"detail":""})", ""},
      {R"({"nested":{"detail":"deep"}})", std::nullopt},
      {R"({"nested":{"detail":"a","detail":"b"},"message":"m"})", "m"},
      {" \n {\"detail\":\"spaced\"} \t", "spaced"},
      {R"({"detail":"x"} trailing)", std::nullopt},
      {R"({"detail":"x",})", std::nullopt},
      // "error" is read as a whole value: what the strict reader refuses there refuses the whole body,
      // while other keys are only skipped
      {R"({"message":"m","error":1e400})", std::nullopt},
      {R"({"message":"m","other":1e400})", "m"},
      {R"({"message":"m","error":)" + std::string(200, '[') + std::string(200, ']') + "}", std::nullopt},
      {R"({"message":"m","error":)" + std::string(100, '[') + std::string(100, ']') + "}", "m"},
      {R"({"message":"m","s":"\ud800"})", std::nullopt},
      {"\xEF\xBB\xBF{\"detail\":\"bom\"}", std::nullopt},
      {R"(["d","e","m"])", "d"},
      {R"([null,"e"])", "e"},
      {R"([null,{"message":"em"},"m"])", "m"},
      {R"([])", std::nullopt},
      {R"(["a","b","c","d"])", std::nullopt},
      {R"([5])", std::nullopt},
      {R"("just a string")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {"Internal Server Error", std::nullopt},
      {"<html><body>502 Bad Gateway</body></html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pe::extract_detail(c.body), c.expected) << c.body;
}

TEST(ProviderHttpError, LossyUtf8Decoding) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},
      {"\xE2\x82", r},  // truncated sequence: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xED\xA0\x80", r + r + r},  // a surrogate: lead refused at its second byte
      {"\xE0\x80\x80", r + r + r},  // overlong
      {"\xC0\xAF", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98"
       "x",
       r + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(travik::decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(ProviderHttpError, RawBodyCapOnCharacterBoundary) {
  struct Case {
    const char* label;
    std::string body;
    std::string expected;
  };
  std::string ascii_4096(4096, 'a');
  std::string crossing = std::string(4095, 'a') + "\xC3\xA9" + "tail";  // é occupies bytes 4095 and 4096
  const std::vector<Case> cases = {
      {"4097 one-byte characters", std::string(4097, 'a'), ascii_4096 + " ... [truncated 1 bytes]"},
      {"exactly 4096 bytes", ascii_4096, ascii_4096},
      {"character across byte 4096", crossing, std::string(4095, 'a') + " ... [truncated 6 bytes]"},
      {"invalid bytes become U+FFFD first", std::string(4095, 'a') + "\xFF",
       std::string(4095, 'a') + " ... [truncated 3 bytes]"},
  };
  for (const auto& c : cases) {
    HttpResponse response{500, {}, c.body};
    auto error = pe::from_response("openai", "/chat/completions", response);
    ASSERT_EQ(error.kind(), TravikError::Kind::ProviderHttp) << c.label;
    EXPECT_EQ(error.get_if<ProviderHttpError>()->raw_body, c.expected) << c.label;
  }
}

// The endpoint text keeps its query (Azure's api-version is part of it) but never a user-info key.
TEST(ProviderHttpError, EndpointsShowNoUserInfo) {
  const std::string endpoint = "https://user:CANARY@api.example/v1/chat?api-version=1";
  const std::string shown = "https://api.example/v1/chat?api-version=1";
  auto whole = pe::from_response("openai", endpoint, HttpResponse{500, {}, "{}"});
  auto parts = pe::from_parts(std::string("groq"), endpoint, HttpResponse{500, {}, "{}"});
  auto head = pe::from_status("openai", endpoint, 500, {});
  for (const TravikError* error : {&whole, &parts, &head}) {
    EXPECT_EQ(error->get_if<ProviderHttpError>()->endpoint, shown);
    EXPECT_EQ(error->display().find("CANARY"), std::string::npos) << error->display();
  }
}

TEST(ProviderHttpError, BuildersFillTheRecord) {
  HttpResponse response{429,
                        {{"Retry-After", "2"}, {"x-request-id", "req_7"}},
                        R"({"error":{"message":"slow down","type":"rate_limit"}})"};
  auto error = pe::from_response("openai", "https://api.example/v1/chat/completions", response);
  const auto& record = *error.get_if<ProviderHttpError>();
  EXPECT_EQ(record.provider, "openai");
  EXPECT_EQ(record.status, 429);
  EXPECT_EQ(record.endpoint, "https://api.example/v1/chat/completions");
  EXPECT_EQ(record.request_id, "req_7");
  EXPECT_EQ(record.detail, "slow down");
  EXPECT_EQ(record.raw_body, response.body);
  EXPECT_EQ(record.retry_after_ms, 2000u);
  EXPECT_EQ(error.display(),
            "openai HTTP 429 at https://api.example/v1/chat/completions: slow down (request-id=req_7)");
  EXPECT_TRUE(error.is_retryable());

  // Detail comes from the whole body, even when the kept raw body is cut.
  std::string long_body = R"({"detail":"found","pad":")" + std::string(5000, 'x') + "\"}";
  auto cut = pe::from_parts(std::string("groq"), std::string("/v1/embeddings"), HttpResponse{400, {}, long_body});
  EXPECT_EQ(cut.get_if<ProviderHttpError>()->detail, "found");
  EXPECT_EQ(cut.display(), "groq HTTP 400 at /v1/embeddings: found");

  // Without detail the tail is the start of the raw body.
  auto plain = pe::from_response("openai", "/x", HttpResponse{502, {}, "Bad Gateway"});
  EXPECT_EQ(plain.display(), "openai HTTP 502 at /x: Bad Gateway");

  auto bare = pe::from_status("openai", "/chat/completions", 503, {});
  EXPECT_EQ(bare.display(), "openai HTTP 503 at /chat/completions: ");
  EXPECT_EQ(bare.get_if<ProviderHttpError>()->raw_body, "");
  EXPECT_FALSE(bare.get_if<ProviderHttpError>()->detail);

  auto with_headers = pe::from_status("fal", "/queue", 500, {{"x-fal-request-id", "f1"}, {"retry-after", "1"}});
  EXPECT_EQ(with_headers.get_if<ProviderHttpError>()->request_id, "f1");
  EXPECT_EQ(with_headers.get_if<ProviderHttpError>()->retry_after_ms, 1000u);
  EXPECT_EQ(with_headers.display(), "fal HTTP 500 at /queue:  (request-id=f1)");
}

TEST(ProviderHttpError, QuotedSecretsAreBlankedOut) {
  const struct {
    const char* text;
    const char* secret;
    const char* expected;
  } cases[] = {
      {"bad key sk-1 (sk-1)", "sk-1", "bad key [REDACTED] ([REDACTED])"},
      {"sk-1sk-1", "sk-1", "[REDACTED][REDACTED]"},
      {"no key here", "sk-1", "no key here"},
      {"anything", "", "anything"},
      // The replacement is never searched again, even when it holds the secret.
      {"REDACTED", "REDACTED", "[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(pe::redact_secret(c.text, c.secret), c.expected) << c.text;

  HttpResponse echoed{500, {{"x-request-id", "r1"}}, R"({"error":{"message":"Incorrect API key: sk-1"}})"};
  auto error = pe::from_response("openai", "/x", pe::without_secret(echoed, "sk-1"));
  EXPECT_EQ(error.display(), "openai HTTP 500 at /x: Incorrect API key: [REDACTED] (request-id=r1)");
  EXPECT_EQ(error.get_if<ProviderHttpError>()->raw_body, R"({"error":{"message":"Incorrect API key: [REDACTED]"}})");
}
