// TEMPORARY until the platform branch lands.
#include "platform/platform.h"
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/crypto.h>
#include <iostream>
namespace platform {
bool pbkdf2Sha256(std::string_view secret, std::string_view salt, unsigned iterations, std::size_t length, std::string* out) {
    // Sized first because the derivation writes its length bytes straight into the string; after a
    // failure out keeps that size, so only the result tells.
    out->assign(length, '\0');
    return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length), reinterpret_cast<unsigned char*>(&(*out)[0])) == 1;
}
bool randomBytes(std::size_t count, std::string* out) {
    out->assign(count, '\0');
    // RAND_bytes can return -1 as well as 0 on failure, hence the comparison with 1.
    return RAND_bytes(reinterpret_cast<unsigned char*>(&(*out)[0]), static_cast<int>(count)) == 1;
}
// An empty line succeeds with empty text; end of input before any character gives false.
bool readSecretLine(std::string* out) { return static_cast<bool>(std::getline(std::cin, *out)); }
// The size check comes first, so the comparison stays within both texts.
bool equalBytesConstantTime(std::string_view a, std::string_view b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }
}
