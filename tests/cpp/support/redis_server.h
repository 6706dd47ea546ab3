#pragma once
// A real redis-server (or valkey-server) on a free loopback port, started for a test and killed after it.
// available() is false when neither binary is installed; tests then skip with a message.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/mock_http.h"

namespace travik::testing {

// Their bodies are in redis_server.cpp, compiled once.
std::string find_redis_server();
int free_loopback_port();

class RedisServer {
 public:
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool available() const { return !binary_.empty(); }
  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  int connect_fd() const;
  bool wait_ready(pid_t pid);

  std::string binary_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace travik::testing
