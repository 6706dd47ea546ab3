// The OTLP exporter's endpoint: the texts of every refusal, and the default port a URL without one gets.
#include <gtest/gtest.h>

#include <string>

#include "telemetry/otlp/otlp_exporter.h"

namespace travik::telemetry::otlp {
namespace {

struct EndpointCase {
  std::string endpoint;
  std::string error;  // empty: accepted
};

TEST(OtlpEndpoint, RefusesWhatIsNoHttpEndpointWithItsText) {
  // The row with user information expects a message without the URI, so the password is not
  // repeated; the other refusals quote the endpoint. 65536 is one above the highest port. An IPv6
  // host needs its closing bracket, with nothing but a port or path after it. The accepted rows
  // show that the scheme may be in capitals and the port left out.
  const EndpointCase cases[] = {
      {"not a uri", "invalid endpoint URI `not a uri`: missing scheme"},
      {"ftp://h:1", "invalid endpoint URI `ftp://h:1`: scheme must be http or https"},
      {"http://u:p@h:1", "invalid endpoint URI: user information is not allowed"},
      {"http://", "invalid endpoint URI `http://`: missing or invalid host"},
      {"http://h st:1", "invalid endpoint URI `http://h st:1`: missing or invalid host"},
      {"http://[::1", "invalid endpoint URI `http://[::1`: missing or invalid host"},
      {"http://[::1]x:1", "invalid endpoint URI `http://[::1]x:1`: missing or invalid host"},
      {"http://h:", "invalid endpoint URI `http://h:`: invalid port"},
      {"http://h:65536", "invalid endpoint URI `http://h:65536`: invalid port"},
      {"http://h:4x", "invalid endpoint URI `http://h:4x`: invalid port"},
      {"http://:4317", "invalid endpoint URI `http://:4317`: missing host"},
      {"HTTP://localhost:4317/v1/traces", ""},
      {"https://[::1]", ""},
      {"http://collector", ""},
  };
  for (const auto& c : cases) {
    // Each row only creates an exporter, and no span is sent, so the hosts need not exist.
    auto exporter = SpanExporter::create(c.endpoint, "svc", ExporterOptions{});
    if (c.error.empty()) {
      EXPECT_TRUE(exporter) << c.endpoint << ": " << exporter.error();
    } else {
      ASSERT_FALSE(exporter) << c.endpoint;
      // Compares the full text, so any change of wording in a refusal has to be made in the table
      // as well.
      EXPECT_EQ(exporter.error(), c.error) << c.endpoint;
    }
  }
}

}  // namespace
}  // namespace travik::telemetry::otlp
