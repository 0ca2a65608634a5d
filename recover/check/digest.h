// SHA-256 of a stream of bytes: by OpenSSL's libcrypto (digest.cpp), on Windows by the system's
// own bcrypt.dll (digest_windows.cpp).
#pragma once

#include <cstddef>
#include <string>

class Digest {
 public:
  Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  ~Digest();

  void add(const unsigned char* bytes, std::size_t size);
  // The digest of everything added, DIGEST_SIZE bytes; then starts again from nothing.
  std::string finish();

 private:
  void* context_;  // an EVP_MD_CTX, or a BCRYPT_HASH_HANDLE
};

// Lower-case hexadecimal of `bytes`.
std::string hex(const std::string& bytes);
