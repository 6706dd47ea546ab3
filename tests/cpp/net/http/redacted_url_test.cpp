// The form of a request URL that error texts and log fields show.
#include "net/http/redacted_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using travik::net::http::redacted_url;

TEST(RedactedUrl, KeepsWhereTheRequestWentAndDropsWithWhat) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example/v1/chat/completions", "https://api.example/v1/chat/completions"},
      {"http://user:CANARY@127.0.0.1:8080/p.json", "http://127.0.0.1:8080/p.json"},
      {"http://CANARY@host/p", "http://host/p"},
      {"http://user:CAN@RY@host/p", "http://host/p"},  // the last "@" ends the user-info
      {"http://host/p.json?api_key=CANARY", "http://host/p.json"},
      {"http://user:CANARY@host?api_key=CANARY", "http://host"},
      {"https://host/p#token=CANARY", "https://host/p"},
      {"https://host/@scope/pkg", "https://host/@scope/pkg"},  // "@" in the path is not user-info
      {"https://host/p?next=http://u:p@x/", "https://host/p"},
      {"user:CANARY@host/p", "host/p"},  // not a URL, but shown without its key all the same
      {"http:user:CANARY@host/p", "host/p"},
      {"/relative/p?key=CANARY", "/relative/p"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redacted_url(url), shown) << url;
}

TEST(UrlWithoutUserInfo, KeepsTheQueryButNeverTheKey) {
  using travik::net::http::url_without_user_info;
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:sk-canary@host/v1/chat?api-version=1", "https://host/v1/chat?api-version=1"},
      {"https://r1.openai.azure.com/openai/deployments/d1/chat/completions?api-version=2025-04-01-preview",
       "https://r1.openai.azure.com/openai/deployments/d1/chat/completions?api-version=2025-04-01-preview"},
      {"https://host/p?next=a@b", "https://host/p?next=a@b"},
      {"user:sk-canary@host/p", "host/p"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_without_user_info(url), shown) << url;
}
