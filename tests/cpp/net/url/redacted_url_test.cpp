// The form of a URL that error texts, log lines and reprs show, and a path appended ahead of a base's query.
#include "net/url/redacted_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "net/url/redacted_url.h"

using travik::net::url::redacted_url;
using travik::net::url::url_with_path;

TEST(RedactedUrl, KeepsWhereTheRequestWentAndDropsWithWhat) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example/v1/chat/completions", "https://api.example/v1/chat/completions"},
      {"http://user:CANARY@127.0.0.1:8080/p.json", "http://127.0.0.1:8080/p.json"},
      {"http://CANARY@host/p", "http://host/p"},
      {"http://user:CAN@RY@host/p", "http://host/p"},  // the last "@" ends the user-info
      {"http://host/p.json?api_key=CANARY", "http://host/p.json?api_key=[REDACTED]"},
      {"http://user:CANARY@host?api_key=CANARY", "http://host?api_key=[REDACTED]"},
      {"https://host/p#token=CANARY", "https://host/p"},
      {"https://host/p?a=CANARY&b=&CANARY&&c=CANARY#CANARY",
       "https://host/p?a=[REDACTED]&b=[REDACTED]&[REDACTED]&&c=[REDACTED]"},
      {"https://host/@scope/pkg", "https://host/@scope/pkg"},  // "@" in the path is not user-info
      {"https://host/p?next=http://u:CANARY@x/", "https://host/p?next=[REDACTED]"},
      {"user:CANARY@host/p", "host/p"},  // not a URL, but shown without its key all the same
      {"http:user:CANARY@host/p", "host/p"},
      {"/relative/p?key=CANARY", "/relative/p?key=[REDACTED]"},
      {"http://host/p?", "http://host/p?"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redacted_url(url), shown) << url;
}

// The parameters the providers add themselves carry a version or a format, shown as they are.
TEST(RedactedUrl, ShowsTheProvidersOwnParameters) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:sk-canary@host/v1/chat?api-version=1", "https://host/v1/chat?api-version=1"},
      {"https://r1.openai.azure.com/openai/deployments/d1/chat/completions?api-version=2025-04-01-preview",
       "https://r1.openai.azure.com/openai/deployments/d1/chat/completions?api-version=2025-04-01-preview"},
      {"http://h/v1beta/models/m:streamGenerateContent?key=CANARY&alt=sse",
       "http://h/v1beta/models/m:streamGenerateContent?key=[REDACTED]&alt=sse"},
      {"https://host/p?next=a@b", "https://host/p?next=[REDACTED]"},
      {"user:sk-canary@host/p", "host/p"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redacted_url(url), shown) << url;
}

TEST(UrlWithPath, ThePathGoesAheadOfTheQuery) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"http://h/v1", "/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1?key=k", "/chat/completions", "http://h/v1/chat/completions?key=k"},
      {"http://h/v1?key=k&x=1", "/models/m:streamGenerateContent?alt=sse",
       "http://h/v1/models/m:streamGenerateContent?key=k&x=1&alt=sse"},
      {"http://h/v1", "/m:stream?alt=sse", "http://h/v1/m:stream?alt=sse"},
      {"http://h/v1?", "/m?alt=sse", "http://h/v1/m?alt=sse"},
      {"http://h/v1#frag", "/chat", "http://h/v1/chat"},
      {"http://h/v1?key=k#frag", "/chat", "http://h/v1/chat?key=k"},
      {"", "/chat", "/chat"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_with_path(c.base, c.path), c.url) << c.base << " + " << c.path;
}
