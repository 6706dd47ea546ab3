// The form of a request URL that error texts and log fields show.
#include "llm/http/redacted_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using travik::llm::http::redacted_url;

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
