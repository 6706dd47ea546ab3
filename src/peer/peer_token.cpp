#include "peer/peer_token.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/crypto_library.h"
#include "base/env.h"
#include "base/utf8.h"

namespace travik::peer {

std::optional<std::string> resolve_peer_token() {
  auto value = env_value(PEER_TOKEN_ENV);
  if (!value || value->empty() || !valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string bearer_value(std::string_view token) { return "Bearer " + std::string(token); }

bool bearer_matches(std::string_view presented, std::string_view token) {
  // Both sides are hashed first, so neither the length nor the first differing byte shows in the timing.
  std::string expected = bearer_value(token);
  // Without the digests nothing is accepted.
  if (!load_crypto()) return false;
  const CryptoApi& api = crypto();
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  api.sha256_of(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), a);
  api.sha256_of(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  return api.memcmp(a, b, SHA256_DIGEST_LENGTH) == 0;
}

}  // namespace travik::peer
