// The Langfuse layer against a loopback ingestion mock: events built from span trees, checked field by
// field; batching; flush and shutdown; failed sends; the host check and the secret key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/uuid.h"
#include "support/diag_capture.h"
#include "support/shared_mock_server.h"
#include "telemetry/exporters/langfuse.h"
#include "telemetry/exporters/langfuse_span_data.h"

namespace travik::telemetry {
namespace {

using namespace std::chrono_literals;
using diag::field;

// Several tests search log lines and error texts for this value, so it has to be distinctive
// enough not to turn up there by chance.
constexpr const char* kSecret = "sk-lf-canary-5e1c";
const std::string kIngestion = "/api/public/ingestion";
constexpr auto kInfo = diag::Level::info;
constexpr auto kCore = "travik_core::event_loop";

// Adds the layer to the process slot while it lives.
class Installed {
 public:
  // Shares ownership of the layer, so a test can keep its own pointer and go on using the layer
  // after this object has left scope.
  explicit Installed(std::shared_ptr<LangfuseLayer> layer) : layer_(std::move(layer)) {
    diag::default_slot().add_layer(layer_);
  }
  // Only takes the layer out of the slot; it neither flushes nor shuts down. The pointer is still
  // valid here, because members are destroyed after the destructor body.
  ~Installed() { diag::default_slot().remove_layer(layer_.get()); }
  LangfuseLayer& operator*() { return *layer_; }
  LangfuseLayer* operator->() { return layer_.get(); }

 private:
  std::shared_ptr<LangfuseLayer> layer_;
};

// Tests call answer() to set the server's reply, put a layer() into the slot, close spans, make
// the layer send, and then read what arrived with events().
class TelemetryLangfuse : public testing::SharedMockServer {
 protected:
  // The default period is one hour and the default batch 100 events, so in a short test neither
  // the timer nor a full batch sends anything, and the test decides when requests go out.
  std::shared_ptr<LangfuseLayer> layer(std::uint64_t batch_size = 100, std::uint64_t period_ms = 3'600'000) {
    testing::test_default_subscriber();
    auto made = LangfuseLayer::create({.public_key = "pk-lf-1",
                                       .secret_key = kSecret,
                                       .host = server().origin(),
                                       .batch_size = batch_size,
                                       .flush_interval_ms = period_ms});
    // Throws because the fatal gtest assertions can only be used in functions that return void.
    if (!made) throw std::runtime_error(made.error().to_string());
    return *made;
  }
  void answer(int status, const std::string& body = "") {
    server().add_route({{"path", kIngestion}, {"status", status}, {"body", body}});
  }
  // Every event of every ingestion request, in order, and the size of each request.
  std::vector<Json> events(std::vector<std::size_t>* sizes = nullptr) {
    // Starts from the first request on each call, so counts taken later in a test include the
    // events already seen before.
    std::vector<Json> out;
    const auto count = server().requests_to(kIngestion).size();
    for (std::size_t i = 0; i < count; ++i) {
      auto body = Json::parse(server().request_body(kIngestion, static_cast<int>(i)));
      // The request body must hold the batch key and nothing else.
      EXPECT_EQ(body.size(), 1u);
      if (sizes) sizes->push_back(body["batch"].size());
      for (auto& e : body["batch"]) out.push_back(e);
    }
    return out;
  }
};

// The type is checked first, since get would throw on a value that is not a string. Length 36
// demands the form with hyphens, as 32 digits alone would be too short.
bool is_uuid_text(const Json& v) {
  return v.is_string() && v.get<std::string>().size() == 36 && Uuid::parse(v.get<std::string>());
}
// A time such as 2024-05-01T12:34:56.120Z has 24 characters with the dot at index 19, which leaves
// exactly three digits before the Z.
bool is_millis_time(const Json& v) {
  const auto t = v.get<std::string>();
  return t.size() == 24 && t[19] == '.' && t.back() == 'Z';
}

TEST_F(TelemetryLangfuse, RunStepsAndGenerationsBecomeEventsFieldByField) {
  answer(207);
  Installed installed(layer());
  const std::string run_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  {
    diag::Span run(kInfo, kCore, "workflow.run", {field("workflow_name", "flow"), field("run_id", run_id)});
    {
      diag::Span step(kInfo, kCore, "workflow.step", {field("step_name", "fetch"), field("event_type", "Start")});
      // Fields recorded after the span opened must reach the event too: the status recorded here
      // turns the level into ERROR, and the duration joins the metadata.
      step.record({field("otel.status_code", "Error"), field("duration_ms", 12)});
    }
    {
      diag::Span event(diag::Level::debug, kCore, "workflow.event", {field("event_type", "E")});
      diag::Span step(kInfo, kCore, "workflow.step", {field("step_name", "inner"), field("otel.status_code", "OK")});
      // Locals are destroyed in reverse order, so this call closes before the step around it, and
      // that step before the event span. That is why the generation comes ahead of its parent in
      // the results.
      diag::Span call(kInfo, "travik_telemetry::spans", "llm.complete",
                      {field("provider", "openai"), field("model", "gpt-4o")});
      call.record({field("prompt_tokens", 5u), field("completion_tokens", 6u), field("total_tokens", 11u),
                   field("finish_reason", "stop"), field("duration_ms", 3u)});
    }
    // Has no provider and no token counts, so its name is the model alone and the usage object is
    // left out.
    diag::Span bare(kInfo, "t", "llm.stream", {field("model", "m")});
  }
  ASSERT_TRUE(installed->flush(10s));
  auto got = events();
  ASSERT_EQ(got.size(), 5u);
  for (const auto& e : got) {
    EXPECT_TRUE(is_uuid_text(e["id"]));
    EXPECT_TRUE(is_millis_time(e["timestamp"]));
    EXPECT_EQ(e.size(), 4u);
  }
  // Closing order: the step, the generation, the inner step, the stream, then the run.
  const auto& step = got[0];
  EXPECT_EQ(step["type"], "span-create");
  EXPECT_TRUE(is_uuid_text(step["body"]["id"]));
  EXPECT_EQ(step["body"]["traceId"], run_id);
  // The run id serves as the trace id and also as the parent of steps directly under the run.
  EXPECT_EQ(step["body"]["parentObservationId"], run_id);
  EXPECT_EQ(step["body"]["name"], "fetch");
  EXPECT_EQ(step["body"]["level"], "ERROR");
  EXPECT_EQ(
      step["body"]["metadata"],
      (Json{{"step_name", "fetch"}, {"event_type", "Start"}, {"otel.status_code", "Error"}, {"duration_ms", 12}}));
  EXPECT_EQ(step["timestamp"], step["body"]["startTime"]);
  EXPECT_TRUE(is_millis_time(step["body"]["endTime"]));
  // The eight keys are id, traceId, parentObservationId, name, level, metadata, startTime and
  // endTime. Adding a key to the body means raising this number.
  EXPECT_EQ(step["body"].size(), 8u);

  const auto& generation = got[1];
  const auto& inner = got[2];
  EXPECT_EQ(generation["type"], "generation-create");
  EXPECT_EQ(generation["body"]["name"], "openai/gpt-4o");
  EXPECT_EQ(generation["body"]["model"], "gpt-4o");
  EXPECT_EQ(generation["body"]["usage"], (Json{{"input", 5}, {"output", 6}, {"total", 11}}));
  // Provider, model and token counts are missing here because they have moved into the name, the
  // model and the usage; only the remaining fields stay as metadata.
  EXPECT_EQ(generation["body"]["metadata"], (Json{{"finish_reason", "stop"}, {"duration_ms", 3}}));
  EXPECT_EQ(generation["body"]["traceId"], run_id);
  EXPECT_EQ(generation["body"]["parentObservationId"], inner["body"]["id"]);

  // A step under an unexported event span points at that span's id and keeps the run's trace.
  EXPECT_EQ(inner["body"]["level"], "DEFAULT");
  EXPECT_EQ(inner["body"]["traceId"], run_id);
  EXPECT_TRUE(is_uuid_text(inner["body"]["parentObservationId"]));
  EXPECT_NE(inner["body"]["parentObservationId"], run_id);

  const auto& stream = got[3];
  EXPECT_EQ(stream["body"]["name"], "m");
  EXPECT_FALSE(stream["body"].contains("usage"));

  const auto& trace = got[4];
  EXPECT_EQ(trace["type"], "trace-create");
  EXPECT_EQ(trace["body"], (Json{{"id", run_id},
                                 {"name", "flow"},
                                 {"timestamp", trace["timestamp"]},
                                 {"metadata", {{"workflow_name", "flow"}, {"run_id", run_id}}}}));

  // One request, with Basic authentication and a JSON body.
  const auto headers = server().request_headers(kIngestion);
  // Header names are case-insensitive in HTTP, so they are lowered before the lookup. The cast to
  // unsigned char matters because tolower is undefined for negative values.
  std::map<std::string, std::string> lower;
  for (const auto& [name, value] : headers) {
    std::string n = name;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower[n] = value;
  }
  EXPECT_EQ(lower["authorization"], "Basic " + base64_encode(std::string("pk-lf-1:") + kSecret));
  EXPECT_EQ(lower["content-type"], "application/json");
  EXPECT_EQ(server().requests_to(kIngestion)[0]["method"], "POST");
}

// Builds the span data by hand and calls the linking and event functions directly, without a layer
// or a server. Parents must be linked before their children, as a child takes its ids from the
// parent.
TEST(TelemetryLangfuseEvents, PipelineRunsAndNamesWithoutTheirFields) {
  langfuse::SpanData run;
  run.name = "pipeline.run";
  run.fields["pipeline_name"] = "p";
  // Without a parent and without a run_id field, the run still gets a trace id, and the same value
  // is stored as its own id for children to point at.
  langfuse::link_new_span(run, nullptr);
  ASSERT_TRUE(run.trace_id);
  EXPECT_EQ(run.fields["_langfuse_id"], *run.trace_id);
  langfuse::SpanData stage;
  stage.name = "pipeline.stage";
  stage.fields["stage_name"] = 5;  // not text: the span's name stands in
  langfuse::link_new_span(stage, &run);
  EXPECT_EQ(stage.trace_id, run.trace_id);
  EXPECT_EQ(stage.parent_observation_id, run.trace_id);
  const auto event = langfuse::build_event(stage, {});
  EXPECT_EQ(event["body"]["name"], "pipeline.stage");
  EXPECT_EQ(langfuse::build_event(run, {})["body"]["name"], "p");
  langfuse::SpanData other;
  other.name = "search";
  // A span name that is not exported gives a null event instead of an error.
  EXPECT_TRUE(langfuse::build_event(other, {}).is_null());
  // Nested run: its own children trace to its run id.
  langfuse::SpanData nested;
  nested.name = "workflow.run";
  nested.fields["run_id"] = "r2";
  langfuse::link_new_span(nested, &stage);
  // A nested run stays in the outer trace itself, but its own id is r2, and the child linked below
  // takes r2 as its trace.
  EXPECT_EQ(nested.trace_id, run.trace_id);
  EXPECT_EQ(nested.fields["_langfuse_id"], "r2");
  langfuse::SpanData child;
  child.name = "workflow.step";
  langfuse::link_new_span(child, &nested);
  EXPECT_EQ(child.trace_id, "r2");
  // Values keep their types; a non-finite float becomes null; no "_" key reaches the metadata.
  EXPECT_EQ(langfuse::field_value(field("x", -3)), Json(-3));
  EXPECT_EQ(langfuse::field_value(field("x", 2.5)), Json(2.5));
  // JSON has no infinity, so null stands in for it.
  EXPECT_TRUE(langfuse::field_value(field("x", std::numeric_limits<double>::infinity())).is_null());
  EXPECT_EQ(langfuse::field_value(diag::display("x", "1s")), Json("1s"));
  EXPECT_FALSE(langfuse::build_event(child, {})["body"]["metadata"].contains("_langfuse_id"));
}

TEST_F(TelemetryLangfuse, BatchesOfTheGivenSizeGoOutAsTheyFill) {
  answer(200);
  Installed installed(layer(2));
  // Each span is an unnamed temporary that closes at the end of its own statement, so the five
  // events are queued in the order 0 to 4.
  for (int i = 0; i < 5; ++i) diag::Span(kInfo, kCore, "workflow.step", {field("step_name", std::to_string(i))});
  ASSERT_TRUE(installed->flush(10s));
  std::vector<std::size_t> sizes;
  auto got = events(&sizes);
  // With a batch size of 2, five events make two full requests, and the flush sends the one left
  // over.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i]["body"]["name"], std::to_string(i));
}

TEST_F(TelemetryLangfuse, TheTimerSendsWhatIsBuffered) {
  answer(200);
  Installed installed(layer(100, 20));
  diag::Span(kInfo, kCore, "workflow.step", {field("step_name", "a")});
  // Nothing calls flush here, so only the 20 ms timer can send the event. The loop polls up to 500
  // times with 10 ms between tries, about five seconds, and ends as soon as a request has arrived.
  for (int i = 0; i < 500 && server().requests_to(kIngestion).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(events().size(), 1u);
}

// Events still buffered at shutdown are sent before it returns.
TEST_F(TelemetryLangfuse, ShutdownSendsTheLastEvents) {
  answer(200);
  // Keeps a second owner, so that the layer outlives the block below. Leaving the block only
  // removes it from the slot, and the event is still buffered when shutdown is called.
  auto made = layer();
  {
    Installed installed(made);
    diag::Span(kInfo, kCore, "workflow.step", {field("step_name", "last")});
  }
  ASSERT_TRUE(made->shutdown(10s));
  ASSERT_EQ(events().size(), 1u);
  // After shutdown nothing more is queued.
  diag::default_slot().add_layer(made);
  diag::Span(kInfo, kCore, "workflow.step", {field("step_name", "late")});
  diag::default_slot().remove_layer(made.get());
  // Flushing a layer that has been shut down still reports success, as nothing is waiting, and the
  // event count stays at one.
  EXPECT_TRUE(made->flush(1s));
  EXPECT_EQ(events().size(), 1u);
}

// The process-wide set-up holds one layer: a second install takes the first out of the slot and sends what it
// still held; a layer that cannot be built leaves the set-up as it was.
TEST_F(TelemetryLangfuse, InstallReplacesTheEarlierLayerAndSendsWhatItHeld) {
  answer(200);
  testing::test_default_subscriber();
  auto settings = [&](std::string host) {
    return LangfuseSettings{
        .public_key = "pk-lf-1", .secret_key = kSecret, .host = host, .flush_interval_ms = 3'600'000};
  };
  const auto layer_count = [] {
    auto layers = diag::default_slot().layers();  // null while there are none
    return layers ? layers->size() : 0;
  };
  // Other layers may already be in the slot, so the later checks compare with this count instead
  // of with fixed numbers.
  const auto before = layer_count();
  ASSERT_TRUE(install_langfuse(settings(server().origin()), 10s));
  EXPECT_EQ(layer_count(), before + 1);
  diag::Span(kInfo, kCore, "workflow.step", {field("step_name", "first")});
  // Sends the first event as part of replacing the layer. No flush is called before the count
  // below, and the timer is an hour away.
  ASSERT_TRUE(install_langfuse(settings(server().origin()), 10s));
  EXPECT_EQ(layer_count(), before + 1);
  EXPECT_EQ(events().size(), 1u);

  // Refused because the host is plain http and not loopback. The layer installed before must stay
  // in place, which the next span shows by reaching the server as the second event.
  auto refused = install_langfuse(settings("http://langfuse.example"), 10s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("langfuse error: refusing plain http host"))
      << refused.error().to_string();
  diag::Span(kInfo, kCore, "workflow.step", {field("step_name", "second")});
  EXPECT_TRUE(flush_langfuse(10s));
  EXPECT_EQ(events().size(), 2u);

  EXPECT_TRUE(shutdown_langfuse(10s));
  EXPECT_EQ(layer_count(), before);
  // With no layer installed, a flush has nothing to do and reports success.
  EXPECT_TRUE(flush_langfuse(1s));
}

// The server refuses the request with 401. The flush still succeeds, because it reports that the
// buffer was dealt with and not that the server accepted it, and the count of one request shows
// that there was no second try.
TEST_F(TelemetryLangfuse, FailedSendsAreWarnedAndNotRetried) {
  answer(401, "bad key");
  testing::DiagCapture capture(diag::Level::debug);
  Installed installed(layer());
  diag::Span(kInfo, kCore, "workflow.step", {field("step_name", "a")});
  ASSERT_TRUE(installed->flush(10s));
  EXPECT_EQ(server().requests_to(kIngestion).size(), 1u);
  bool warned = false;
  for (const auto& line : capture.take()) {
    // Checks every captured line for the key, not just the expected warning; capturing from debug
    // level upward widens what is searched.
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    warned = warned || line ==
                           "WARN travik_telemetry::exporters::langfuse: langfuse: ingestion request returned "
                           "non-success status status=401 Unauthorized body=\"bad key\"";
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(http_status_line(599), "599 <unknown status code>");
}

TEST(TelemetryLangfuseHost, UnreachableServerIsWarned) {
  testing::test_default_subscriber();
  testing::DiagCapture capture(diag::Level::warn);
  // Nothing is expected to listen on port 1 of the loopback address, so connecting fails and no
  // mock server is needed.
  auto made = LangfuseLayer::create({.public_key = "pk", .secret_key = kSecret, .host = "http://127.0.0.1:1"});
  ASSERT_TRUE(made);
  Installed installed(*made);
  diag::Span(kInfo, kCore, "workflow.step", {field("step_name", "a")});
  ASSERT_TRUE(installed->flush(10s));
  auto lines = capture.take();
  ASSERT_EQ(lines.size(), 1u);
  // Compares only up to the error text, which comes from the failed connection and can differ
  // between systems.
  EXPECT_TRUE(
      lines[0].starts_with("WARN travik_telemetry::exporters::langfuse: langfuse: failed to send ingestion "
                           "request error="))
      << lines[0];
  EXPECT_EQ(lines[0].find(kSecret), std::string::npos);
}

TEST(TelemetryLangfuseHost, PlainHttpOnlyOnLoopback) {
  const std::pair<std::string, bool> hosts[] = {
      {"http://127.0.0.1:3000", true},
      {"http://localhost:3000", true},
      {"http://[::1]:3000", true},
      {"HTTP://LOCALHOST", true},
      {"https://langfuse.example", true},
      {"http://langfuse.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://user:pw@10.0.0.1:80/x", false},
  };
  for (const auto& [host, ok] : hosts) {
    SCOPED_TRACE(host);
    auto made = LangfuseLayer::create({.public_key = "pk", .secret_key = kSecret, .host = host});
    EXPECT_EQ(made.has_value(), ok);
    if (!made) {
      const auto text = made.error().to_string();
      EXPECT_TRUE(text.starts_with("langfuse error: refusing plain http host http://")) << text;
      EXPECT_EQ(text.find(kSecret), std::string::npos);
      // The refusal names the host, so user name and password have to be removed from the URL
      // before it is put into the message.
      EXPECT_EQ(text.find("pw@"), std::string::npos);
    }
  }
  // With no host given, the default is the public cloud address, which is https and so passes the
  // same check. No span is made, so nothing is sent there.
  auto cloud = LangfuseLayer::create({.public_key = "pk", .secret_key = kSecret});
  ASSERT_TRUE(cloud);
  EXPECT_EQ((*cloud)->host(), "https://cloud.langfuse.com");
}

}  // namespace
}  // namespace travik::telemetry
