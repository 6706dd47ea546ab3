/*
 * Reads a certificate, a private key and a CA certificate from disk and returns their raw bytes as
 * client or server settings. Both loaders run through read_three, which reads the files one after
 * another and turns the first failure into a PeerError. Nothing is kept between calls, so a loader
 * that is called again reads the files afresh.
 */
#include "peer/tls.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace travik::peer::tls {
namespace {

// The operating system's text for errno, as its own error display gives it: "No such file or directory
// (os error 2)".
std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// The whole file, or the failure text "failed to read {what} {path}: {os text}".
Result<std::string, std::string> read_whole(const char* what, const std::string& path) {
  // The code is taken from errno before the return closes the file, so it belongs to the failed
  // call and not to fclose.
  auto failure = [&](int code) { return fmt::format("failed to read {} {}: {}", what, path, os_error_text(code)); };
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(failure(errno));
  std::string out;
  char chunk[8192];
  for (;;) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    out.append(chunk, got);
    // A short read means end of file or an error, and ferror tells them apart. A file of 10000
    // bytes gives 8192 and then 1808; one of exactly 8192 takes a second read that gives 0.
    if (got < sizeof chunk) {
      // A directory opens but fails on reading (EISDIR).
      if (std::ferror(file.get())) return fail(failure(errno ? errno : EIO));
      break;
    }
  }
  return out;
}

struct ThreeFiles {
  std::string cert, key, ca;
};

PeerResult<ThreeFiles> read_three(const char* side, const std::string& cert, const std::string& key,
                                  const std::string& ca) {
  ThreeFiles out;
  // The label names the side, as in "failed to read client cert"; the CA label further down is the
  // same for both sides.
  auto cert_bytes = read_whole(fmt::format("{} cert", side).c_str(), cert);
  if (!cert_bytes) return fail(PeerError::tls(cert_bytes.error()));
  auto key_bytes = read_whole(fmt::format("{} key", side).c_str(), key);
  if (!key_bytes) return fail(PeerError::tls(key_bytes.error()));
  auto ca_bytes = read_whole("CA cert", ca);
  if (!ca_bytes) return fail(PeerError::tls(ca_bytes.error()));
  return ThreeFiles{std::move(*cert_bytes), std::move(*key_bytes), std::move(*ca_bytes)};
}

}  // namespace

PeerResult<PeerClientTlsSettings> load_client_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                                  const std::string& ca_pem_path) {
  auto files = read_three("client", cert_pem_path, key_pem_path, ca_pem_path);
  if (!files) return fail(files.error());
  return PeerClientTlsSettings{std::move(files->cert), std::move(files->key), std::move(files->ca)};
}

PeerResult<PeerServerTlsSettings> load_server_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                                  const std::string& ca_pem_path) {
  auto files = read_three("server", cert_pem_path, key_pem_path, ca_pem_path);
  if (!files) return fail(files.error());
  return PeerServerTlsSettings{std::move(files->cert), std::move(files->key), std::move(files->ca), false};
}

}  // namespace travik::peer::tls
