// Reading and writing a 500-message completion request with tool calls (the response cache hashes this
// text, provider defaults hooks read it back from a value), per message, against nlohmann's own parse and
// dump of the same text as the floor. Each benchmark reports ns per message and its ratio to the floor.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "llm/completion.h"

namespace {

using namespace travik;
using namespace travik::llm;

constexpr std::size_t kMessages = 500;

CompletionRequest conversation() {
  CompletionRequest request;
  request.messages.push_back(ChatMessage::system("You are a careful assistant."));
  for (std::size_t turn = 0; request.messages.size() < kMessages; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    if (turn % 3 == 0) {
      request.messages.push_back(ChatMessage::user("What is the weather in city " + std::to_string(turn) + "?"));
    } else if (turn % 3 == 1) {
      ChatMessage call = ChatMessage::assistant("");
      call.tool_calls.push_back(
          ToolCall{id, "get_weather", Json{{"city", "city " + std::to_string(turn)}, {"unit", "celsius"}}});
      request.messages.push_back(std::move(call));
    } else {
      ChatMessage result = ChatMessage::tool(R"({"temp": 21.5, "sky": "clear"})");
      result.tool_call_id = "call_" + std::to_string(turn - 1);
      result.name = "get_weather";
      request.messages.push_back(std::move(result));
    }
  }
  request.tools.push_back(
      ToolDefinition{"get_weather", "Current weather", Json::parse(R"({"type":"object","required":["city"]})")});
  request.temperature = 0.2f;
  return request;
}

const CompletionRequest& request() {
  static const CompletionRequest r = conversation();
  return r;
}
const std::string& request_text() {
  static const std::string text = json::to_json_text(request()).value();
  return text;
}
const Json& request_value() {
  static const Json value = Json::parse(request_text());
  return value;
}

// Nanoseconds per run of `work`, the best of a few batches: the floor the ratios are taken against.
template <class Work>
double floor_ns(Work&& work) {
  double best = 1e300;
  for (int batch = 0; batch < 5; ++batch) {
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 20; ++k) work();
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / 20;
    best = std::min(best, ns);
  }
  return best;
}

double parse_floor() {
  static const double ns = floor_ns([] { benchmark::DoNotOptimize(Json::parse(request_text())); });
  return ns;
}
double dump_floor() {
  static const double ns = floor_ns([] { benchmark::DoNotOptimize(request_value().dump()); });
  return ns;
}

// Runs `work` under the benchmark loop and reports ns/message and the ratio to `floor`.
template <class Work>
void measure(benchmark::State& state, double floor, Work&& work) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) work();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["ns_per_message"] = ns / kMessages;
  state.counters["x_nlohmann"] = ns / floor;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request_text().size()));
}

void BM_RequestFloorNlohmannParse(benchmark::State& state) {
  measure(state, parse_floor(), [] { benchmark::DoNotOptimize(Json::parse(request_text())); });
}
BENCHMARK(BM_RequestFloorNlohmannParse);

void BM_RequestReadText(benchmark::State& state) {
  measure(state, parse_floor(), [] {
    auto read = json::from_json_text<CompletionRequest>(request_text());
    benchmark::DoNotOptimize(read);
  });
}
BENCHMARK(BM_RequestReadText);

void BM_RequestReadValue(benchmark::State& state) {
  measure(state, parse_floor(), [] {
    auto read = json::from_json_value<CompletionRequest>(request_value());
    benchmark::DoNotOptimize(read);
  });
}
BENCHMARK(BM_RequestReadValue);

void BM_RequestFloorNlohmannDump(benchmark::State& state) {
  measure(state, dump_floor(), [] { benchmark::DoNotOptimize(request_value().dump()); });
}
BENCHMARK(BM_RequestFloorNlohmannDump);

void BM_RequestWriteText(benchmark::State& state) {
  measure(state, dump_floor(), [] {
    auto text = json::to_json_text(request());
    benchmark::DoNotOptimize(text);
  });
}
BENCHMARK(BM_RequestWriteText);

void BM_RequestWriteValue(benchmark::State& state) {
  measure(state, dump_floor(), [] {
    Json value;
    auto st = json::to_json_value(request(), value);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(value);
  });
}
BENCHMARK(BM_RequestWriteValue);

}  // namespace
