// The Langfuse layer's hooks and its construction (host check, client, dispatcher), and the process-wide
// set-up that holds one layer at a time.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "net/http/default_http_client.h"
#include "net/url/redacted_url.h"
#include "telemetry/exporters/langfuse.h"
#include "telemetry/exporters/langfuse_dispatcher.h"
#include "telemetry/exporters/langfuse_span_data.h"

namespace travik::telemetry {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host part of "scheme://[user@]host[:port]/...", lower-cased, brackets kept off IPv6 literals.
std::string url_host(std::string_view url) {
  auto start = url.find("://");
  auto authority = url.substr(start == std::string_view::npos ? 0 : start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with('[')) return lower(authority.substr(1, authority.find(']') - 1));
  return lower(authority.substr(0, authority.find(':')));
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

SystemTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

struct LangfuseInstalled {
  std::mutex mutex;
  std::shared_ptr<LangfuseLayer> layer;
};

LangfuseInstalled& langfuse_installed() {
  static auto* state = new LangfuseInstalled();  // lives until the process ends
  return *state;
}

}  // namespace

Result<std::shared_ptr<LangfuseLayer>, LangfuseError> LangfuseLayer::create(
    LangfuseSettings settings, std::shared_ptr<net::http::HttpClient> client) {
  std::string host = settings.host.value_or(std::string(kLangfuseCloudHost));
  // The keys travel in every request: never over plain http to another machine.
  if (lower(host).starts_with("http://") && !is_loopback_host(url_host(host))) {
    return std::unexpected(LangfuseError("refusing plain http host " + net::url::redacted_url(host) +
                                         ": use https (plain http is accepted only on a loopback address)"));
  }
  if (!client) {
    auto built = net::http::DefaultHttpClient::with_config(net::http::HttpClientConfig::unlimited());
    if (!built) return std::unexpected(LangfuseError("failed to build HTTP client: " + built.error().display()));
    client = std::move(*built);
  }
  LangfuseDispatcher::Settings dispatch;
  dispatch.url = host + "/api/public/ingestion";
  dispatch.authorization = "Basic " + base64_encode(settings.public_key + ":" + settings.secret_key);
  dispatch.batch_size = settings.batch_size;
  dispatch.period = std::chrono::milliseconds(std::max<std::uint64_t>(settings.flush_interval_ms, 1));
  auto dispatcher = std::make_shared<LangfuseDispatcher>(std::move(dispatch), std::move(client));
  dispatcher->start();
  return std::shared_ptr<LangfuseLayer>(new LangfuseLayer(std::move(host), std::move(dispatcher)));
}

LangfuseLayer::LangfuseLayer(std::string host, std::shared_ptr<LangfuseDispatcher> dispatcher)
    : host_(std::move(host)), dispatcher_(std::move(dispatcher)) {}

LangfuseLayer::~LangfuseLayer() {
  // What is queued still goes out; nothing waits for it here.
  dispatcher_->close(std::chrono::milliseconds(0));
}

bool LangfuseLayer::wants_span(diag::Level, std::string_view, std::string_view) const noexcept { return true; }

std::shared_ptr<void> LangfuseLayer::on_new_span(const diag::SpanRecord& span) noexcept {
  try {
    auto data = std::make_shared<langfuse::SpanData>();
    data->name = span.name;
    data->start = now_utc();
    {
      std::lock_guard lock(span.mutex);
      langfuse::record_fields(*data, span.fields);
    }
    std::shared_ptr<void> parent_data;
    if (span.parent) parent_data = span.parent->data_of(this);
    langfuse::link_new_span(*data, static_cast<const langfuse::SpanData*>(parent_data.get()));
    return data;
  } catch (...) {
    // Span hooks are noexcept: a span this layer cannot set up is not exported (no data means not tracked).
    return nullptr;
  }
}

void LangfuseLayer::on_record(const diag::SpanRecord&, void* data, std::span<const diag::Field> values) noexcept {
  if (data == nullptr) return;
  try {
    auto& span_data = *static_cast<langfuse::SpanData*>(data);
    std::lock_guard lock(span_data.mutex);
    langfuse::record_fields(span_data, values);
  } catch (...) {
    // Span hooks are noexcept: fields that cannot be stored are left off the event.
  }
}

void LangfuseLayer::on_close(const diag::SpanRecord& span, void* data) noexcept {
  // Spans that become no event (an engine event span per routed event, memory spans) end here, uncopied.
  if (data == nullptr || !langfuse::has_event(span.name)) return;
  try {
    const langfuse::SpanData copy(*static_cast<const langfuse::SpanData*>(data));
    auto event = langfuse::build_event(copy, now_utc());
    if (!event.is_null()) dispatcher_->push(std::move(event));
  } catch (...) {
    // Span hooks are noexcept: an event that cannot be built or queued is not sent.
  }
}

bool LangfuseLayer::flush(std::chrono::milliseconds timeout) { return dispatcher_->flush(timeout); }
bool LangfuseLayer::shutdown(std::chrono::milliseconds timeout) { return dispatcher_->close(timeout); }

// The waits happen outside the mutex, so a flush at exit never waits behind a replaced layer's shutdown.
Result<void, LangfuseError> install_langfuse(LangfuseSettings settings, std::chrono::milliseconds previous_wait,
                                             std::shared_ptr<net::http::HttpClient> client) {
  auto layer = LangfuseLayer::create(std::move(settings), std::move(client));
  if (!layer) return std::unexpected(std::move(layer.error()));
  std::shared_ptr<LangfuseLayer> previous;
  {
    auto& state = langfuse_installed();
    std::lock_guard lock(state.mutex);
    previous = std::exchange(state.layer, *layer);
    if (previous) diag::default_slot().remove_layer(previous.get());
    diag::default_slot().add_layer(*layer);
  }
  if (previous) previous->shutdown(previous_wait);
  return {};
}

bool flush_langfuse(std::chrono::milliseconds timeout) {
  std::shared_ptr<LangfuseLayer> layer;
  {
    auto& state = langfuse_installed();
    std::lock_guard lock(state.mutex);
    layer = state.layer;
  }
  return !layer || layer->flush(timeout);
}

bool shutdown_langfuse(std::chrono::milliseconds timeout) {
  std::shared_ptr<LangfuseLayer> layer;
  {
    auto& state = langfuse_installed();
    std::lock_guard lock(state.mutex);
    layer = std::move(state.layer);
    if (layer) diag::default_slot().remove_layer(layer.get());
  }
  return !layer || layer->shutdown(timeout);
}

}  // namespace travik::telemetry
