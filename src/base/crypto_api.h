#pragma once
// The libcrypto functions the core calls (digests, ChaCha20), as a table of pointers. libtravik_crypto
// (crypto_library/entry.cpp) alone links libcrypto and hands out the table; the core loads that library on the
// first digest or keystream it needs (crypto_library.h), so importing the module does not map libcrypto.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace travik {

// Raised whenever the table changes, so a library of another build is refused rather than misread.
inline constexpr int CRYPTO_API_VERSION = 1;
inline constexpr const char* CRYPTO_API_ENTRY = "travik_crypto_api";

struct CryptoApi {
  decltype(&::EVP_sha1) sha1;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_chacha20) chacha20;
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_DigestInit_ex) digest_init;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final;
  decltype(&::SHA256) sha256_of;
  decltype(&::CRYPTO_memcmp) memcmp;
  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free;
  decltype(&::EVP_EncryptInit_ex) encrypt_init;
  decltype(&::EVP_EncryptUpdate) encrypt_update;
};

// The library's one exported function: the table when `version` is CRYPTO_API_VERSION, else null.
using CryptoApiEntry = const CryptoApi* (*)(int version);

}  // namespace travik
