#pragma once
// Secrets at rest: passwords as salted PBKDF2-HMAC-SHA256, bearer tokens as
// SHA-256 (they are long random values, so a fast hash is enough).
#include <functional>
#include <string>
#include <string_view>

namespace halvix::service {

std::string randomHex(std::size_t bytes);
// A password a person can type: letters and digits without look-alikes.
std::string randomPassword(std::size_t length = 16);
std::string sha256Hex(std::string_view data);
// Work factor of new password hashes (PBKDF2-HMAC-SHA256 rounds).
constexpr int kDefaultPasswordRounds = 600000;
// The key derivation behind every password hash: the hex digest of a
// password under a salt and a number of rounds. Empty means PBKDF2-HMAC-SHA256;
// tests hand in one that counts its calls.
using PasswordKdf = std::function<std::string(std::string_view password, std::string_view salt, int rounds)>;
std::string pbkdf2Sha256Hex(std::string_view password, std::string_view salt, int rounds);
std::string hashPassword(std::string_view password, int rounds = kDefaultPasswordRounds, const PasswordKdf& kdf = {});
bool verifyPassword(std::string_view password, std::string_view stored, const PasswordKdf& kdf = {});
// Rounds of a stored hash (0 when it is not one of ours).
int passwordRounds(std::string_view stored);
// Constant-time comparison of two texts.
bool equalSecrets(std::string_view a, std::string_view b);

} // namespace halvix::service
