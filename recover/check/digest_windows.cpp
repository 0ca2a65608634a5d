// SHA-256 by Windows' own cryptography (bcrypt.dll, in every Windows since Vista), in place of
// OpenSSL's libcrypto, which would be one more library to cross-build and ship.
#include <windows.h>
// bcrypt.h needs the types windows.h gives.
#include <bcrypt.h>

#include <cstdlib>

#include "recover/check/digest.h"

namespace {

constexpr ULONG SHA256_SIZE = 32;

// The algorithm's provider: opened once, shared by every digest and thread.
BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE opened = [] {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      std::abort();
    return algorithm;
  }();
  return opened;
}

BCRYPT_HASH_HANDLE new_hash() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Without its object nothing can be hashed: the process has no memory left.
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0)))
    std::abort();
  return hash;
}

}  // namespace

Digest::Digest() : context_(new_hash()) {}

Digest::~Digest() { ::BCryptDestroyHash(context_); }

void Digest::add(const unsigned char* bytes, std::size_t size) {
  // The count is 32-bit: a larger block goes in parts.
  constexpr std::size_t MOST = std::size_t{1} << 30;
  while (size > 0) {
    const std::size_t part = size < MOST ? size : MOST;
    ::BCryptHashData(context_, const_cast<unsigned char*>(bytes), static_cast<ULONG>(part), 0);
    bytes += part;
    size -= part;
  }
}

std::string Digest::finish() {
  unsigned char value[SHA256_SIZE];
  ::BCryptFinishHash(context_, value, SHA256_SIZE, 0);
  // A finished hash takes no more data: a new one starts from nothing.
  ::BCryptDestroyHash(context_);
  context_ = new_hash();
  return std::string(reinterpret_cast<const char*>(value), SHA256_SIZE);
}
