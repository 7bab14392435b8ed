/*
 * Keeps accounts, one-time codes, sessions and token pairs as database rows. A sign-in creates a
 * session and then issues a pair for it; a refresh looks the old token up, issues a new pair and
 * links the old row to it, by markRefreshTokenRotated the first time or reissueRefreshToken on a
 * permitted repeat. No function here opens a transaction, so callers must group the calls, and the
 * functions with several statements, that have to succeed together. The caller also supplies the
 * current time, in the same unit as the lifetimes.
 */
#include "auth_store.h"

#include "crypto.h"
#include "database.h"

namespace corvan::service {

namespace {

// Gives the same hash for the same token, which lets a presented token be found by comparing
// hashes.
std::string tokenHash(std::string_view token)
{
    return sha256(token);
}

}  // namespace

std::optional<Account> findAccountByEmail(Connection& db, const std::string& email)
{
    Statement query = db.prepare("SELECT id, salt FROM accounts WHERE email = ?");
    query.bind(1, email);
    if (!query.step()) {
        return std::nullopt;
    }
    return Account {query.integer(0), email, query.blob(1)};
}

// The id is 0 until the database returns the real one. There is no conflict clause, so look the
// address up with findAccountByEmail first.
Account createAccount(Connection& db, const std::string& email, std::int64_t now)
{
    Account account {0, email, randomBytes(16)};
    Statement insert
        = db.prepare("INSERT INTO accounts (email, salt, created_at) VALUES (?, ?, ?) RETURNING id");
    insert.bind(1, email).bindBlob(2, account.salt).bind(3, now);
    insert.step();
    account.id = insert.integer(0);
    return account;
}

std::optional<std::string> accountSalt(Connection& db, std::int64_t accountId)
{
    Statement query = db.prepare("SELECT salt FROM accounts WHERE id = ?");
    query.bind(1, accountId);
    if (!query.step()) {
        return std::nullopt;
    }
    return query.blob(0);
}

// Returns expired codes and codes with many failed tries as well; the caller has to judge
// expiresAt and failedAttempts.
std::optional<CodeRecord> findCode(Connection& db, const std::string& email, const std::string& requester)
{
    Statement query = db.prepare("SELECT code_hash, requested_at, expires_at, failed_attempts FROM otp_codes "
                                 "WHERE email = ? AND requester = ?");
    query.bind(1, email).bind(2, requester);
    if (!query.step()) {
        return std::nullopt;
    }
    return CodeRecord {query.blob(0), query.integer(1), query.integer(2), query.integer(3)};
}

// One statement inserts or replaces, which needs a unique key over email and requester. A
// replacement starts again at zero failed tries: a row with 3 failures becomes a new code with 0.
void storeCode(Connection& db, const std::string& email, const std::string& requester,
    const std::string& codeHash, std::int64_t now, std::int64_t expiresAt)
{
    db.prepare(
          "INSERT INTO otp_codes (email, requester, code_hash, requested_at, expires_at, failed_attempts) "
          "VALUES (?, ?, ?, ?, ?, 0) ON CONFLICT (email, requester) DO UPDATE SET "
          "code_hash = excluded.code_hash, requested_at = excluded.requested_at, "
          "expires_at = excluded.expires_at, failed_attempts = 0")
        .bind(1, email)
        .bind(2, requester)
        .bindBlob(3, codeHash)
        .bind(4, now)
        .bind(5, expiresAt)
        .run();
}

void deleteCode(Connection& db, const std::string& email, const std::string& requester)
{
    db.prepare("DELETE FROM otp_codes WHERE email = ? AND requester = ?")
        .bind(1, email)
        .bind(2, requester)
        .run();
}

void deleteCodes(Connection& db, const std::string& email)
{
    db.prepare("DELETE FROM otp_codes WHERE email = ?").bind(1, email).run();
}

void countFailedCodeAttempt(Connection& db, const std::string& email, const std::string& requester)
{
    // The database does the addition, so two wrong tries at once both count. Without a matching
    // code nothing changes.
    db.prepare("UPDATE otp_codes SET failed_attempts = failed_attempts + 1 WHERE email = ? AND requester = ?")
        .bind(1, email)
        .bind(2, requester)
        .run();
}

// Issue tokens for the new session in the same transaction: pruneAuth deletes any session that has
// no refresh token.
std::int64_t createSession(Connection& db, std::int64_t accountId, const std::string& deviceUid,
    const std::string& platform, std::int64_t now)
{
    Statement insert = db.prepare("INSERT INTO sessions (account_id, device_uid, platform, created_at) "
                                  "VALUES (?, ?, ?, ?) RETURNING id");
    insert.bind(1, accountId).bind(2, deviceUid).bind(3, platform).bind(4, now);
    insert.step();
    return insert.integer(0);
}

TokenPair issueTokens(
    Connection& db, std::int64_t sessionId, std::int64_t now, std::int64_t accessTtl, std::int64_t refreshTtl)
{
    // The plain tokens exist only in this return value and cannot be read back from the database
    // later.
    TokenPair pair {randomToken(), randomToken()};
    db.prepare("INSERT INTO access_tokens (token_hash, session_id, expires_at) VALUES (?, ?, ?)")
        .bindBlob(1, tokenHash(pair.accessToken))
        .bind(2, sessionId)
        .bind(3, now + accessTtl)
        .run();
    // access_hash ties the two tokens together, so that using or withdrawing the access token can
    // be traced to its refresh row. With now 1000 and refreshTtl 5000, the row expires at 6000.
    db.prepare(
          "INSERT INTO refresh_tokens (token_hash, session_id, expires_at, access_hash) VALUES (?, ?, ?, ?)")
        .bindBlob(1, tokenHash(pair.refreshToken))
        .bind(2, sessionId)
        .bind(3, now + refreshTtl)
        .bindBlob(4, tokenHash(pair.accessToken))
        .run();
    return pair;
}

// Expired, rotated and revoked tokens are still returned, with their state, so the caller can tell
// reuse from an unknown token. Before rotation successor_hash is null and matches no row, so
// successorUnused is false.
std::optional<RefreshRecord> findRefreshToken(Connection& db, std::string_view refreshToken)
{
    Statement query
        = db.prepare("SELECT r.session_id, r.expires_at, r.rotated_at IS NOT NULL, s.revoked_at IS NOT NULL, "
                     "EXISTS (SELECT 1 FROM refresh_tokens n WHERE n.token_hash = r.successor_hash AND "
                     "n.rotated_at IS NULL AND n.access_used_at IS NULL) "
                     "FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id WHERE r.token_hash = ?");
    query.bindBlob(1, tokenHash(refreshToken));
    if (!query.step()) {
        return std::nullopt;
    }
    return RefreshRecord {query.integer(0), query.integer(1), query.integer(2) != 0, query.integer(3) != 0,
        query.integer(4) != 0};
}

// The old row is kept, not deleted, because findRefreshToken needs it to recognise a token that is
// presented again.
void markRefreshTokenRotated(
    Connection& db, std::string_view refreshToken, std::string_view successor, std::int64_t now)
{
    db.prepare("UPDATE refresh_tokens SET rotated_at = ?, successor_hash = ? WHERE token_hash = ?")
        .bind(1, now)
        .bindBlob(2, tokenHash(successor))
        .bindBlob(3, tokenHash(refreshToken))
        .run();
}

// Call it only when findRefreshToken reported successorUnused. Example: A was rotated to B, the
// client never used B and sends A again with C just issued. B's access token and B are deleted,
// and A then points to C. A's rotated_at stays as it was.
void reissueRefreshToken(Connection& db, std::string_view refreshToken, std::string_view replacement)
{
    const std::string hash = tokenHash(refreshToken);
    // The unused pair goes: its access token first (found through the refresh row), then the row.
    db.prepare("DELETE FROM access_tokens WHERE token_hash = (SELECT n.access_hash FROM refresh_tokens r "
               "JOIN refresh_tokens n ON n.token_hash = r.successor_hash WHERE r.token_hash = ?)")
        .bindBlob(1, hash)
        .run();
    db.prepare("DELETE FROM refresh_tokens WHERE token_hash = (SELECT successor_hash FROM refresh_tokens "
               "WHERE token_hash = ?) AND rotated_at IS NULL")
        .bindBlob(1, hash)
        .run();
    // Has to come last, since both deletes find the old successor through this column.
    db.prepare("UPDATE refresh_tokens SET successor_hash = ? WHERE token_hash = ?")
        .bindBlob(1, tokenHash(replacement))
        .bindBlob(2, hash)
        .run();
}

// A second call keeps the first revocation time. The refresh rows stay, so findRefreshToken can
// still report sessionRevoked.
void revokeSession(Connection& db, std::int64_t sessionId, std::int64_t now)
{
    db.prepare("UPDATE sessions SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL")
        .bind(1, now)
        .bind(2, sessionId)
        .run();
    db.prepare("DELETE FROM access_tokens WHERE session_id = ?").bind(1, sessionId).run();
}

// The expiry moment itself is already too late: a token expiring at 1600 works at 1599 but not at
// 1600. Read firstUse before calling markAccessTokenUsed, which clears that state.
std::optional<Principal> findPrincipal(Connection& db, std::string_view accessToken, std::int64_t now)
{
    Statement query
        = db.prepare("SELECT s.account_id, s.id, s.device_uid, a.used_at IS NULL FROM access_tokens a "
                     "JOIN sessions s ON s.id = a.session_id "
                     "WHERE a.token_hash = ? AND a.expires_at > ? AND s.revoked_at IS NULL");
    query.bindBlob(1, tokenHash(accessToken)).bind(2, now);
    if (!query.step()) {
        return std::nullopt;
    }
    return Principal {query.integer(0), query.integer(1), query.text(2), query.integer(3) != 0};
}

void markAccessTokenUsed(Connection& db, std::string_view accessToken, std::int64_t now)
{
    const std::string hash = tokenHash(accessToken);
    db.prepare("UPDATE access_tokens SET used_at = ? WHERE token_hash = ? AND used_at IS NULL")
        .bind(1, now)
        .bindBlob(2, hash)
        .run();
    // Sets the mark that makes successorUnused false, after which the previous refresh token no
    // longer qualifies for a reissue. Later calls keep the first time.
    db.prepare(
          "UPDATE refresh_tokens SET access_used_at = ? WHERE access_hash = ? AND access_used_at IS NULL")
        .bind(1, now)
        .bindBlob(2, hash)
        .run();
}

// Sessions go last, because deleting expired refresh tokens decides which sessions have none left.
void pruneAuth(Connection& db, std::int64_t now)
{
    db.prepare("DELETE FROM otp_codes WHERE expires_at <= ?").bind(1, now).run();
    db.prepare("DELETE FROM access_tokens WHERE expires_at <= ?").bind(1, now).run();
    db.prepare("DELETE FROM refresh_tokens WHERE expires_at <= ?").bind(1, now).run();
    // A session without any refresh token left can never be used again (its tokens expired); a revoked
    // one keeps its rotated tokens until they expire, so reuse is still recognised.
    db.prepare("DELETE FROM sessions WHERE NOT EXISTS "
               "(SELECT 1 FROM refresh_tokens r WHERE r.session_id = sessions.id)")
        .run();
}

}  // namespace corvan::service
