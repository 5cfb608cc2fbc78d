/*
 * Makes random hex strings and passwords, and hashes secrets to lower-case hex. hashPassword()
 * draws a salt, runs derive() and packs method, rounds, salt and hash into one string;
 * verifyPassword() unpacks it with parseStored(), derives again with the same values and compares
 * through equalSecrets(). Both must be given key derivations that agree, or stored passwords stop
 * matching.
 */
#include "service/local/security.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace halvix::service {

namespace {
std::string toHex(const unsigned char* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::vector<unsigned char> randomBytes(std::size_t n) {
    std::vector<unsigned char> buf(n);
    if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random source");
    return buf;
}

} // namespace

std::string pbkdf2Sha256Hex(std::string_view password, std::string_view salt, int iterations) {
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), sizeof out, out) != 1)
        throw std::runtime_error("password hashing failed");
    return toHex(out, sizeof out);
}

namespace {
std::string derive(const PasswordKdf& kdf, std::string_view password, std::string_view salt, int rounds) {
    return kdf ? kdf(password, salt, rounds) : pbkdf2Sha256Hex(password, salt, rounds);
}
} // namespace

std::string randomHex(std::size_t bytes) {
    auto buf = randomBytes(bytes);
    return toHex(buf.data(), buf.size());
}

std::string randomPassword(std::size_t length) {
    static const std::string alphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out;
    while (out.size() < length) {
        // The alphabet has 55 characters and 256 % 55 is 36, so bytes from 220 up are skipped and
        // the other 220 values hit each character four times. Twice the needed bytes are drawn at
        // a time; if too many are skipped, the outer loop draws again.
        for (unsigned char b : randomBytes(length * 2)) {
            // Reject the top of the byte range so every character is equally likely.
            if (b >= 256 - (256 % alphabet.size())) continue;
            out.push_back(alphabet[b % alphabet.size()]);
            if (out.size() == length) break;
        }
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return toHex(out, sizeof out);
}

std::string hashPassword(std::string_view password, int rounds, const PasswordKdf& kdf) {
    // 16 random bytes become 32 hex characters, and that text, not the bytes behind it, is the
    // salt given to derive(). verifyPassword() passes the same text.
    const std::string salt = randomHex(16);
    return "pbkdf2-sha256$" + std::to_string(rounds) + "$" + salt + "$" + derive(kdf, password, salt, rounds);
}

namespace {
struct StoredHash {
    int rounds = 0;
    std::string salt, hash;
};

// pbkdf2-sha256$<rounds>$<salt>$<hash>
std::optional<StoredHash> parseStored(std::string_view stored) {
    const std::string s(stored);
    // In "pbkdf2-sha256$1000$ab$cd" the separators are at 13, 18 and 21. A missing one hands npos
    // on to c, so a single test covers all three.
    const auto a = s.find('$');
    const auto b = a == std::string::npos ? a : s.find('$', a + 1);
    const auto c = b == std::string::npos ? b : s.find('$', b + 1);
    if (c == std::string::npos || s.substr(0, a) != "pbkdf2-sha256") return std::nullopt;
    StoredHash out;
    try {
        out.rounds = std::stoi(s.substr(a + 1, b - a - 1));
    } catch (...) {
        return std::nullopt;
    }
    // The upper bound limits the work a stored string can demand of verifyPassword(); the lower
    // one leaves 0 free for passwordRounds() to mean "not readable".
    if (out.rounds < 1 || out.rounds > 10000000) return std::nullopt;
    out.salt = s.substr(b + 1, c - b - 1);
    out.hash = s.substr(c + 1);
    return out;
}
} // namespace

bool verifyPassword(std::string_view password, std::string_view stored, const PasswordKdf& kdf) {
    const auto h = parseStored(stored);
    return h && equalSecrets(derive(kdf, password, h->salt, h->rounds), h->hash);
}

int passwordRounds(std::string_view stored) {
    const auto h = parseStored(stored);
    return h ? h->rounds : 0;
}

bool equalSecrets(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp() takes the same time wherever the bytes differ, and it needs equal lengths,
    // which the check above ensures.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace halvix::service
