/*
 * Finds a server binary on PATH, starts it on a port the kernel picked and kills it when the
 * object goes. The constructor repeats port choice, launch and wait_ready, and sets pid_ only once
 * a connection succeeds, so the destructor takes a non-zero pid_ as a child to end. With no binary
 * found, port_ and pid_ stay 0.
 */
#include "support/redis_server.h"

namespace travik::testing {

std::string find_redis_server() {
  for (const char* name : {"redis-server", "valkey-server"}) {
    const char* path_env = std::getenv("PATH");
    std::string paths = path_env ? path_env : "/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets a trailing colon yield one last empty entry, which means the current directory:
    // "/a:" gives "/a", then start is 3, equal to the size, and "." is tried.
    while (start <= paths.size()) {
      const std::size_t end = paths.find(':', start);
      const std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return {};
}

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The zeroed sin_port asks the kernel to pick a free port; getsockname then reads back which one
  // it chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

RedisServer::RedisServer() : binary_(find_redis_server()) {
  if (binary_.empty()) return;
  // The port is free a moment before the server binds it; retry with another one if the start fails.
  for (int attempt = 0; attempt < 5 && pid_ == 0; ++attempt) {
    port_ = free_loopback_port();
    pid_t pid = 0;
    run_process({binary_, "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                 "--dir", dir_.path().string(), "--logfile", (dir_.path() / "redis.log").string()},
                &pid);
    if (wait_ready(pid)) pid_ = pid;
    else {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ == 0) throw std::runtime_error("redis-server did not start");
}

RedisServer::~RedisServer() {
  if (pid_ != 0) {
    // The wait reaps the child, and dir_ is destroyed only after this body, when the server no
    // longer writes there.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int RedisServer::connect_fd() const {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool RedisServer::wait_ready(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG makes this return 0 while the child still runs, so the loop goes on to try a
    // connection.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;  // exited: the port was taken
    const int fd = connect_fd();
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace travik::testing
