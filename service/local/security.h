#pragma once
// Secrets at rest: passwords as salted PBKDF2-HMAC-SHA256, bearer tokens as
// SHA-256 (they are long random values, so a fast hash is enough).
#include <string>
#include <string_view>

namespace halvix::service {

std::string randomHex(std::size_t bytes);
// A password a person can type: letters and digits without look-alikes.
std::string randomPassword(std::size_t length = 16);
std::string sha256Hex(std::string_view data);
// Work factor of new password hashes (PBKDF2-HMAC-SHA256 rounds).
constexpr int kDefaultPasswordRounds = 600000;
std::string hashPassword(std::string_view password, int rounds = kDefaultPasswordRounds);
bool verifyPassword(std::string_view password, std::string_view stored);
// Rounds of a stored hash (0 when it is not one of ours).
int passwordRounds(std::string_view stored);
// Constant-time comparison of two texts.
bool equalSecrets(std::string_view a, std::string_view b);

} // namespace halvix::service
