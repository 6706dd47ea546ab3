#pragma once
// GoogleTest side of tests/support/mock_http.py: starts the mock server (or proxy) as a child process on a
// free loopback port, scripts its routes and reads back what it received. Control calls use plain blocking
// libcurl, independent of the client under test.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json/fwd.h"
#include "support/source_dir.h"

extern char** environ;

namespace travik::testing {

// Their bodies are in mock_http.cpp: compiled once instead of in every batch of tests that starts a server.
std::string mock_script();

// A fresh directory under the system temp dir, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

int run_process(const std::vector<std::string>& args, pid_t* child = nullptr);

// CA and server certificate (for localhost and 127.0.0.1) in a temporary directory.
class TestCertificates {
 public:
  TestCertificates();
  std::string ca() const { return (dir_.path() / "ca.pem").string(); }
  std::string cert() const { return (dir_.path() / "server.pem").string(); }
  std::string key() const { return (dir_.path() / "server.key").string(); }

 private:
  TempDir dir_;
};

class MockHttp {
 public:
  struct Options {
    const TestCertificates* tls = nullptr;  // serve HTTPS with these
    bool proxy = false;                     // also act as a forward/CONNECT proxy
  };

  MockHttp() : MockHttp(Options{}) {}
  explicit MockHttp(Options options);
  ~MockHttp();
  MockHttp(const MockHttp&) = delete;
  MockHttp& operator=(const MockHttp&) = delete;

  int port() const { return port_; }
  std::string origin() const;
  std::string url(const std::string& path) const { return origin() + path; }

  void add_route(const travik::Json& route);
  void reset();
  travik::Json requests();
  travik::Json requests_to(const std::string& path);

  // The raw body of the nth request to path (negative n counts from the latest).
  std::string request_body(const std::string& path, int n = 0);

  // The header lines of the nth request to path, as (name, value) in arrival order.
  std::vector<std::pair<std::string, std::string>> request_headers(const std::string& path, int n = 0);

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out);
  travik::Json nth_request_to(const std::string& path, int n);
  std::string control(const char* method, const std::string& path, const std::string& body);

  TempDir dir_;
  bool tls_ = false;
  pid_t pid_ = 0;
  int port_ = 0;
};

// Sets (or, with nullptr, unsets) environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv& set(const char* name, const char* value);
  // Unsets every proxy variable libcurl reads, so a developer's own proxy cannot reroute loopback requests.
  ScopedEnv& clear_proxies();
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace travik::testing
