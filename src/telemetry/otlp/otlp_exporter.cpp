// The gRPC side of OTLP export: endpoint parsing, the channel from the gRPC transport and the OTEL_* settings.
#include "telemetry/otlp/otlp_exporter.h"

#include "base/env.h"
#include "net/grpc/grpc_library.h"
#include "net/url/percent.h"
#include "net/url/url.h"

namespace travik::telemetry::otlp {
namespace {

// Turns an endpoint URL and the OTEL_EXPORTER_OTLP_* variables into a gRPC channel and its call
// options, and sends span batches over it. SpanExporter::create() checks the endpoint first, then
// gets the transport and opens the channel, and returns the first failure as text without building
// an exporter. export_spans() encodes a batch and makes one call with the timeout, compression and
// headers from the options.
constexpr const char* kExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// An empty variable counts as unset, so an empty traces variable falls through to the general one.
std::optional<std::string> env_pair(const char* traces, const char* general) {
  if (auto v = env_value(traces); v && !v->empty()) return v;
  if (auto v = env_value(general); v && !v->empty()) return v;
  return std::nullopt;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

struct Target {
  std::string authority;  // host:port for the channel
  bool tls = false;
};

// Reduces the URL to what a channel needs: scheme https with host `collector` and no port gives
// `collector:443` with TLS, while http with `collector:4317` keeps its port and goes without TLS.
// A path is not carried over.
Result<Target, std::string> parse_endpoint(const std::string& endpoint) {
  const std::optional<net::url::UrlParts> url = net::url::split_url(endpoint);
  if (!url) return std::unexpected("invalid endpoint URI `" + endpoint + "`: missing scheme");
  std::string scheme(url->scheme);
  // URI schemes ignore case, so HTTPS has to match https here and in the port and TLS choices
  // below.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return std::unexpected("invalid endpoint URI `" + endpoint + "`: scheme must be http or https");
  std::string authority(url->authority);
  // Runs before the host and port checks, whose messages quote the endpoint, and leaves it out of
  // its own text, because user information can hold a password.
  if (authority.find('@') != std::string::npos)
    return std::unexpected("invalid endpoint URI: user information is not allowed");
  const net::url::AuthorityParts parts = net::url::split_authority(url->authority);
  if (authority.empty() || authority.find_first_of(" \t\r\n") != std::string::npos || parts.bad_brackets)
    return std::unexpected("invalid endpoint URI `" + endpoint + "`: missing or invalid host");
  // A port, when given, is digits only; without one the scheme's default applies.
  if (parts.port) {
    const std::string_view port = *parts.port;
    // The order matters: with one to five digits assured, std::stoul can neither throw for bad
    // text nor overflow. 70000 passes the first tests and fails the last.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535)
      return std::unexpected("invalid endpoint URI `" + endpoint + "`: invalid port");
    if (parts.host.empty()) return std::unexpected("invalid endpoint URI `" + endpoint + "`: missing host");
  } else {
    authority += scheme == "https" ? ":443" : ":80";
  }
  return Target{authority, scheme == "https"};
}

}  // namespace

ExporterOptions ExporterOptions::from_env() {
  ExporterOptions out;
  // As env_pair: the traces variable, when set and not empty, is the one read, even when it holds no number.
  const char* timeout_name = env_value("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT").value_or("").empty()
                                 ? "OTEL_EXPORTER_OTLP_TIMEOUT"
                                 : "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT";
  if (auto ms = env_u64(timeout_name)) out.timeout = std::chrono::milliseconds(*ms);
  // Only the exact word gzip turns compression on; another value turns it off, and with neither
  // variable set the default stays.
  if (auto c = env_pair("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"))
    out.gzip = trim(*c) == "gzip";
  // Both header variables apply, the traces one winning for a name given in both.
  for (const char* name : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS"}) {
    auto value = env_value(name);
    if (!value) continue;
    std::string_view rest = *value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto item = rest.substr(0, comma);
      // `rest` moves on before the item is checked, so each `continue` below still makes progress.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      // Only the first = splits, so a value such as `abc==` keeps its padding.
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = trim(item.substr(0, eq));
      // gRPC metadata keys must be lowercase; the comparison below then also matches names that
      // differ only in case.
      for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Header values are percent-encoded; a malformed escape stays as it is.
      auto decoded = net::url::percent_decode_lenient(trim(item.substr(eq + 1)));
      if (key.empty()) continue;
      // A later entry replaces an earlier one; with the general variable read first, this is what
      // lets the traces one win.
      std::erase_if(out.headers, [&](const auto& h) { return h.first == key; });
      out.headers.emplace_back(key, decoded);
    }
  }
  return out;
}

Result<std::unique_ptr<SpanExporter>, std::string> SpanExporter::create(const std::string& endpoint,
                                                                        std::string service_name,
                                                                        ExporterOptions options) {
  auto target = parse_endpoint(endpoint);
  if (!target) return std::unexpected(target.error());
  auto transport = net::grpc::grpc_transport();
  if (!transport) return std::unexpected(transport.error());
  auto channel = (*transport)->otlp_channel(target->authority, target->tls);
  if (!channel) return std::unexpected("failed to create the gRPC channel");
  return std::unique_ptr<SpanExporter>(
      new SpanExporter(std::move(channel), std::move(service_name), std::move(options)));
}

SpanExporter::SpanExporter(std::unique_ptr<net::grpc::OtlpChannel> channel, std::string service_name,
                           ExporterOptions options)
    : channel_(std::move(channel)), service_name_(std::move(service_name)), options_(std::move(options)) {}

SpanExporter::~SpanExporter() = default;

Result<void, std::string> SpanExporter::export_spans(const std::vector<FinishedSpan>& spans) {
  const std::string bytes = encode_export_request(service_name_, "travik", spans);
  auto result = channel_->call(kExportMethod, bytes, options_.timeout, options_.gzip, options_.headers);
  // Code 0 is gRPC's OK. The error text goes back to the batch processor, which logs it and does
  // not queue the spans again.
  if (result.code != 0) return std::unexpected(std::move(result.text));
  return {};
}

}  // namespace travik::telemetry::otlp
