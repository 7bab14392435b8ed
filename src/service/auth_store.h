#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvan::service {

class Connection;

// Accounts, one-time codes, sessions and tokens. Codes and tokens are stored only as hashes: codes under
// a keyed hash (six digits are too few to survive a plain hash), tokens under SHA-256 (256 random bits).

struct Account {
    std::int64_t id = 0;
    std::string email;
    std::string salt;  // 16 random bytes, made with the account and never changed
};
std::optional<Account> findAccountByEmail(Connection& db, const std::string& email);
Account createAccount(Connection& db, const std::string& email, std::int64_t now);
std::optional<std::string> accountSalt(Connection& db, std::int64_t accountId);

struct CodeRecord {
    std::string codeHash;
    std::int64_t requestedAt = 0;
    std::int64_t expiresAt = 0;
    std::int64_t failedAttempts = 0;
};
// Codes belong to an e-mail and to the address that asked for them (`requester`): each requester has at most
// one live code per e-mail, and nobody else's requests or wrong tries touch it.
std::optional<CodeRecord> findCode(Connection& db, const std::string& email, const std::string& requester);
// Replaces the requester's earlier code of the e-mail.
void storeCode(Connection& db, const std::string& email, const std::string& requester,
    const std::string& codeHash, std::int64_t now, std::int64_t expiresAt);
void deleteCode(Connection& db, const std::string& email, const std::string& requester);
// Every code of the e-mail (after a successful sign-in).
void deleteCodes(Connection& db, const std::string& email);
void countFailedCodeAttempt(Connection& db, const std::string& email, const std::string& requester);

struct TokenPair {
    std::string accessToken;
    std::string refreshToken;
};
std::int64_t createSession(Connection& db, std::int64_t accountId, const std::string& deviceUid,
    const std::string& platform, std::int64_t now);
TokenPair issueTokens(Connection& db, std::int64_t sessionId, std::int64_t now, std::int64_t accessTtl,
    std::int64_t refreshTtl);

struct RefreshRecord {
    std::int64_t sessionId = 0;
    std::int64_t expiresAt = 0;
    bool rotated = false;
    bool sessionRevoked = false;
    // Its successor (the refresh token issued when it was rotated) exists and was never used: neither
    // rotated itself nor its access token presented.
    bool successorUnused = false;
};
std::optional<RefreshRecord> findRefreshToken(Connection& db, std::string_view refreshToken);
// Marks `refreshToken` as used up and remembers `successor`, the refresh token issued in its place.
void markRefreshTokenRotated(
    Connection& db, std::string_view refreshToken, std::string_view successor, std::int64_t now);
// A rotated token presented again while its successor was never used: the successor and the access
// token issued with it stop working and `replacement` (just issued) becomes the successor.
void reissueRefreshToken(Connection& db, std::string_view refreshToken, std::string_view replacement);
// Ends the session: its access tokens stop working at once and its refresh tokens are refused.
void revokeSession(Connection& db, std::int64_t sessionId, std::int64_t now);

// Who presents a valid access token.
struct Principal {
    std::int64_t accountId = 0;
    std::int64_t sessionId = 0;
    std::string deviceUid;
    bool firstUse = false;  // the token was never presented before
};
std::optional<Principal> findPrincipal(Connection& db, std::string_view accessToken, std::int64_t now);
// Records that the access token was presented: from now on the pair it came with counts as used.
void markAccessTokenUsed(Connection& db, std::string_view accessToken, std::int64_t now);

// Drops expired codes and tokens and sessions nobody can use any more.
void pruneAuth(Connection& db, std::int64_t now);

}  // namespace corvan::service
