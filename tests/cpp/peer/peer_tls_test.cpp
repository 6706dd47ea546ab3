// TLS identity loaders and the peer token.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "peer/peer_token.h"
#include "peer/tls.h"
#include "support/mock_http.h"

namespace travik::peer {
namespace {

using travik::testing::TempDir;

// Writes small files into a temporary directory, loads them as client or server TLS identities,
// and checks the bytes or the error text. The loaders read certificate, key and CA in that order
// and stop at the first failure. The token tests cover its lookup in the environment and the
// comparison with a Bearer header.
std::string write_file(const TempDir& dir, const std::string& name, const std::string& content) {
  auto path = (dir.path() / name).string();
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(PeerTls, ReadsThreeFilesWhole) {
  TempDir dir;
  auto cert = write_file(dir, "cert.pem", "not a pem at all");
  auto key = write_file(dir, "key.pem", "");
  // The loaders do not parse the content as PEM: plain text, an empty file and raw bytes with a
  // NUL all load unchanged.
  auto ca = write_file(dir, "ca.pem", std::string("\x00\x01", 2));
  auto client = tls::load_client_tls(cert, key, ca);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->cert_chain_pem, "not a pem at all");
  EXPECT_EQ(client->private_key_pem, "");
  EXPECT_EQ(client->ca_pem, std::string("\x00\x01", 2));
  auto server = tls::load_server_tls(cert, key, ca);
  ASSERT_TRUE(server.has_value());
  EXPECT_FALSE(server->client_auth_optional);
}

TEST(PeerTls, StopsAtTheFirstUnreadableFile) {
  TempDir dir;
  auto good = write_file(dir, "good.pem", "x");
  auto missing = (dir.path() / "missing.pem").string();
  struct Case {
    bool server;
    std::string cert, key, ca, expected;
  };
  std::string enoent = "No such file or directory (os error 2)";
  // In the first row all three files are missing and the certificate is the one named, which fixes
  // what is read first.
  for (const auto& c : std::vector<Case>{
           {false, missing, missing, missing, "failed to read client cert " + missing + ": " + enoent},
           {false, good, missing, good, "failed to read client key " + missing + ": " + enoent},
           {false, good, good, missing, "failed to read CA cert " + missing + ": " + enoent},
           {true, missing, good, good, "failed to read server cert " + missing + ": " + enoent},
           {true, good, missing, good, "failed to read server key " + missing + ": " + enoent},
           {true, good, good, missing, "failed to read CA cert " + missing + ": " + enoent},
       }) {
    auto error = c.server ? tls::load_server_tls(c.cert, c.key, c.ca).error()
                          : tls::load_client_tls(c.cert, c.key, c.ca).error();
    EXPECT_EQ(error.kind(), PeerError::Kind::Tls);
    EXPECT_EQ(error.display(), "TLS configuration error: " + c.expected);
  }
  // A directory opens but cannot be read as a file.
  auto error = tls::load_client_tls(dir.path().string(), good, good).error();
  EXPECT_EQ(error.display(), "TLS configuration error: failed to read client cert " + dir.path().string() +
                                 ": Is a directory (os error 21)");
}

TEST(PeerToken, ResolvesFromTheEnvironment) {
  unsetenv("TRAVIK_PEER_TOKEN");
  EXPECT_EQ(resolve_peer_token(), std::nullopt);
  // Set but empty counts as no token, while blanks around a value are kept as they are.
  setenv("TRAVIK_PEER_TOKEN", "", 1);
  EXPECT_EQ(resolve_peer_token(), std::nullopt);
  setenv("TRAVIK_PEER_TOKEN", " s3cret ", 1);
  EXPECT_EQ(resolve_peer_token(), " s3cret ");
  // The environment belongs to the whole process, so the variable is cleared again for tests that
  // run later.
  unsetenv("TRAVIK_PEER_TOKEN");
}

TEST(PeerToken, BearerComparison) {
  // The match is exact, including scheme and length: a trailing blank or a missing Bearer is
  // refused.
  EXPECT_TRUE(bearer_matches("Bearer abc", "abc"));
  EXPECT_FALSE(bearer_matches("Bearer abd", "abc"));
  EXPECT_FALSE(bearer_matches("Bearer abc ", "abc"));
  EXPECT_FALSE(bearer_matches("abc", "abc"));
  EXPECT_FALSE(bearer_matches("", "abc"));
}

}  // namespace
}  // namespace travik::peer
