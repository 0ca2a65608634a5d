#include "recover/check/digest.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cstdlib>

namespace {

EVP_MD_CTX* context_of(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// SHA-256, looked up once: EVP_sha256() given to each start is looked up again every time,
// which costs more than hashing a short text.
const EVP_MD* sha256() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (fetched != nullptr) return fetched;
#endif
  return EVP_sha256();
}

}  // namespace

Digest::Digest() : context_(EVP_MD_CTX_new()) {
  // Without its context nothing can be hashed: the process has no memory left.
  if (context_ == nullptr || EVP_DigestInit_ex(context_of(context_), sha256(), nullptr) != 1)
    std::abort();
}

Digest::~Digest() { EVP_MD_CTX_free(context_of(context_)); }

void Digest::add(const unsigned char* bytes, std::size_t size) {
  EVP_DigestUpdate(context_of(context_), bytes, size);
}

std::string Digest::finish() {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_of(context_), value, &size);
  EVP_DigestInit_ex(context_of(context_), sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(value), size);
}
