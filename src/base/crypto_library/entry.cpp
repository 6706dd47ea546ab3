// libtravik_crypto's one exported function: libcrypto's functions, as the core calls them.
#include "base/crypto_api.h"

// Hands out a static table of libcrypto function pointers, or null when the requested version
// differs from the one compiled in here. C linkage keeps the exported name unmangled, so it
// matches CRYPTO_API_ENTRY for lookup by name.
extern "C" __attribute__((visibility("default"))) const travik::CryptoApi* travik_crypto_api(int version) {
  static const travik::CryptoApi api{
      .sha1 = &EVP_sha1,
      .sha256 = &EVP_sha256,
      .chacha20 = &EVP_chacha20,
      .digest = &EVP_Digest,
      .md_ctx_new = &EVP_MD_CTX_new,
      .md_ctx_free = &EVP_MD_CTX_free,
      .digest_init = &EVP_DigestInit_ex,
      .digest_update = &EVP_DigestUpdate,
      .digest_final = &EVP_DigestFinal_ex,
      .sha256_of = &SHA256,
      .memcmp = &CRYPTO_memcmp,
      .cipher_ctx_new = &EVP_CIPHER_CTX_new,
      .cipher_ctx_free = &EVP_CIPHER_CTX_free,
      .encrypt_init = &EVP_EncryptInit_ex,
      .encrypt_update = &EVP_EncryptUpdate,
  };
  return version == travik::CRYPTO_API_VERSION ? &api : nullptr;
}
