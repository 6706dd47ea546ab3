/*
 * Runs a Python mock server as a child process and steers it over HTTP. The constructor starts the
 * child and waits until its port appears in a file; control calls then go to that port and throw
 * on failure. Recorded requests come back as JSON, and lookups by path fetch the whole list and
 * filter it here. The destructor kills the child and reaps it.
 */
#include "support/mock_http.h"

namespace travik::testing {

std::string mock_script() { return (source_dir() / "tests" / "support" / "mock_http.py").string(); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "travik-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so path_ is set from pattern afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

int run_process(const std::vector<std::string>& args, pid_t* child) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  // With child given, the process keeps running and the caller must reap it; 0 then means started,
  // not succeeded.
  if (child) {
    *child = pid;
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A process ended by a signal has no exit code and yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestCertificates::TestCertificates() {
  if (run_process({"python3", mock_script(), "make-certs", dir_.path().string()}) != 0)
    throw std::runtime_error("make-certs failed");
}

MockHttp::MockHttp(Options options) : tls_(options.tls != nullptr) {
  auto port_file = (dir_.path() / "port").string();
  std::vector<std::string> args = {"python3", mock_script(), "serve", "--port-file", port_file};
  if (options.tls) args.insert(args.end(), {"--cert", options.tls->cert(), "--key", options.tls->key()});
  if (options.proxy) args.push_back("--proxy");
  run_process(args, &pid_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    // Reading fails while the file is absent or empty, so the loop tries again every 20 ms for up
    // to 20 s.
    if (in >> port_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("mock server did not start");
}

MockHttp::~MockHttp() {
  kill(pid_, SIGKILL);
  // Reaps the killed child, which would otherwise stay a zombie until the test process ends.
  waitpid(pid_, nullptr, 0);
}

std::string MockHttp::origin() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void MockHttp::add_route(const travik::Json& route) { control("POST", "/__mock/routes", route.dump()); }

void MockHttp::reset() { control("POST", "/__mock/reset", ""); }

travik::Json MockHttp::requests() { return travik::Json::parse(control("GET", "/__mock/requests", "")); }

travik::Json MockHttp::requests_to(const std::string& path) {
  travik::Json out = travik::Json::array();
  for (auto& entry : requests())
    if (entry["path"] == path) out.push_back(std::move(entry));
  return out;
}

std::string MockHttp::request_body(const std::string& path, int n) {
  auto body = travik::base64_decode(nth_request_to(path, n)["body_b64"].get<std::string>());
  if (!body) throw std::runtime_error("mock recorded a body that is not base64");
  return *body;
}

std::vector<std::pair<std::string, std::string>> MockHttp::request_headers(const std::string& path, int n) {
  std::vector<std::pair<std::string, std::string>> out;
  auto request = nth_request_to(path, n);  // kept in a variable: the loop would outlive a temporary
  for (const auto& pair : request["headers"]) out.emplace_back(pair[0], pair[1]);
  return out;
}

std::size_t MockHttp::collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // libcurl treats any other return value as a write error. A reply can arrive in several pieces,
  // hence the append.
  return size * count;
}

travik::Json MockHttp::nth_request_to(const std::string& path, int n) {
  auto seen = requests_to(path);
  int count = static_cast<int>(seen.size());
  // With 3 requests, n = -1 gives index 2, while n = -4 gives -1 and throws.
  int index = n < 0 ? count + n : n;
  if (index < 0 || index >= count)
    throw std::out_of_range(path + " has " + std::to_string(count) + " requests, not #" + std::to_string(n));
  return seen[static_cast<std::size_t>(index)];
}

std::string MockHttp::control(const char* method, const std::string& path, const std::string& body) {
  CURL* easy = curl_easy_init();
  std::string reply;
  std::string target = origin() + path;
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  // An empty string turns proxies off, even those named in the environment, so control calls go
  // straight to the server.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);  // our own loopback server
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  if (std::string(method) == "POST") {
    // Set before the copy, since libcurl takes the number of bytes to copy from it; otherwise the
    // body would end at its first zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Freed before the checks below, so their exceptions do not leak the handle.
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("mock control failed: ") + curl_easy_strerror(rc));
  if (status != 200) throw std::runtime_error("mock control refused " + path + ": " + reply);
  return reply;
}

ScopedEnv& ScopedEnv::set(const char* name, const char* value) {
  const char* old = std::getenv(name);
  // The old value is copied because setenv may invalidate the pointer from getenv. An empty
  // optional records that the variable was unset.
  saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  if (value) setenv(name, value, 1);
  else unsetenv(name);
  return *this;
}

ScopedEnv& ScopedEnv::clear_proxies() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    set(name, nullptr);
  return *this;
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable set twice gets its first value back: going from a to b to c saves
  // a and b, then restores b and finally a.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
    else unsetenv(it->first.c_str());
  }
}

}  // namespace travik::testing
