#include "schema.h"

#include "sqlite_db.h"

#include <string>

namespace corvan::service {

namespace {

constexpr int currentVersion = 3;

// Times in integer columns are Unix seconds; vault times are the ISO-8601 texts the API shows.
constexpr const char* schemaV1 = R"sql(
CREATE TABLE accounts (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    salt BLOB NOT NULL,
    created_at INTEGER NOT NULL
);
-- At most one live code per e-mail; the code itself is never stored, only its keyed hash.
CREATE TABLE otp_codes (
    email TEXT PRIMARY KEY,
    code_hash BLOB NOT NULL,
    requested_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    failed_attempts INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sessions (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device_uid TEXT NOT NULL,
    platform TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    revoked_at INTEGER
);
CREATE INDEX sessions_account ON sessions(account_id);
-- Tokens are stored as SHA-256 hashes only. A rotated refresh token is kept (rotated_at set) so that
-- presenting it again is recognised as reuse.
CREATE TABLE refresh_tokens (
    token_hash BLOB PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL,
    rotated_at INTEGER
);
CREATE INDEX refresh_tokens_session ON refresh_tokens(session_id);
CREATE TABLE access_tokens (
    token_hash BLOB PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL
);
CREATE INDEX access_tokens_session ON access_tokens(session_id);
CREATE TABLE vaults (
    id TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    sync_mode TEXT NOT NULL,
    primary_device_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_event_id INTEGER NOT NULL DEFAULT 0,
    -- Contents of the vault in 'pending_upload', kept with every change of state.
    pending_contents INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX vaults_account ON vaults(account_id, created_at);
-- The feed: ids rise strictly per vault (vaults.last_event_id is the counter).
CREATE TABLE events (
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    id INTEGER NOT NULL,
    type TEXT NOT NULL,
    payload TEXT NOT NULL,
    -- The content a "track_upsert" names, so its availability can be added without reading the payload.
    content_sha256 TEXT,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (vault_id, id)
) WITHOUT ROWID;
-- The latest state of every track a vault has heard of, for download offers.
CREATE TABLE tracks (
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    track_uid TEXT NOT NULL,
    content_sha256 TEXT,
    metadata_ciphertext TEXT,
    metadata_nonce TEXT,
    size_bytes INTEGER,
    format TEXT,
    added_at TEXT,
    deleted INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (vault_id, track_uid)
);
CREATE INDEX tracks_content ON tracks(vault_id, content_sha256);
-- Content of a vault: 'pending_upload' until a complete blob is stored, then 'ready'. blob_file names the
-- stored file inside the vault's blob folder; blob_sha256 and size_bytes describe its exact bytes.
CREATE TABLE contents (
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    content_sha256 TEXT NOT NULL,
    state TEXT NOT NULL,
    blob_file TEXT,
    blob_sha256 TEXT,
    size_bytes INTEGER,
    ready_announced INTEGER NOT NULL DEFAULT 0,
    pending_since INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    prefix TEXT GENERATED ALWAYS AS (substr(content_sha256, 1, 12)) VIRTUAL,
    PRIMARY KEY (vault_id, content_sha256)
);
CREATE INDEX contents_state ON contents(vault_id, state, pending_since);
CREATE INDEX contents_prefix ON contents(vault_id, prefix);
-- Which device says it holds which content (first 12 hex characters of the content id).
CREATE TABLE inventory (
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    device_uid TEXT NOT NULL,
    prefix TEXT NOT NULL,
    PRIMARY KEY (vault_id, device_uid, prefix)
) WITHOUT ROWID;
CREATE INDEX inventory_prefix ON inventory(vault_id, prefix);
CREATE TABLE vault_devices (
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    device_uid TEXT NOT NULL,
    last_seen INTEGER NOT NULL,
    PRIMARY KEY (vault_id, device_uid)
) WITHOUT ROWID;
CREATE TABLE idempotency (
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    request_hash BLOB NOT NULL,
    status INTEGER NOT NULL,
    response TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, key)
);
CREATE INDEX idempotency_created ON idempotency(created_at);
CREATE TABLE usage (
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    day TEXT NOT NULL,
    sync_requests INTEGER NOT NULL DEFAULT 0,
    upload_bytes INTEGER NOT NULL DEFAULT 0,
    download_bytes INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account_id, day)
);
CREATE TABLE app_events (
    day TEXT NOT NULL,
    event TEXT NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (day, event)
);
)sql";

// A refresh token remembers the access token issued with it and, once rotated, the refresh token that
// replaced it: a client which lost the answer to a refresh (stopped or cut off between the service
// rotating and the client storing) may present it again while nothing has used that pair.
constexpr const char* schemaV2 = R"sql(
ALTER TABLE refresh_tokens ADD COLUMN access_hash BLOB;
ALTER TABLE refresh_tokens ADD COLUMN successor_hash BLOB;
)sql";

// Version 3: a code belongs to the address that asked for it as well as to its e-mail (so nobody else can
// replace it or use up its tries), and a token pair counts as used as soon as its access token is presented.
constexpr const char* schemaV3 = R"sql(
DROP TABLE otp_codes;
CREATE TABLE otp_codes (
    email TEXT NOT NULL,
    requester TEXT NOT NULL,
    code_hash BLOB NOT NULL,
    requested_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    failed_attempts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (email, requester)
);
CREATE INDEX otp_codes_expiry ON otp_codes(expires_at);
ALTER TABLE access_tokens ADD COLUMN used_at INTEGER;
ALTER TABLE refresh_tokens ADD COLUMN access_used_at INTEGER;
CREATE INDEX refresh_tokens_access ON refresh_tokens(access_hash);
)sql";

int userVersion(Connection& connection)
{
    Statement statement = connection.prepare("PRAGMA user_version");
    return statement.step() ? static_cast<int>(statement.integer(0)) : 0;
}

}  // namespace

void migrateSchema(Connection& connection)
{
    const int version = userVersion(connection);
    if (version > currentVersion) {
        throw SqliteError(
            "the database was written by a newer service (schema version " + std::to_string(version) + ")",
            0);
    }
    if (version == currentVersion) {
        return;
    }
    connection.exec("BEGIN IMMEDIATE");
    try {
        if (version < 1) {
            connection.exec(schemaV1);
        }
        if (version < 2) {
            connection.exec(schemaV2);
        }
        if (version < 3) {
            connection.exec(schemaV3);
        }
        connection.exec(("PRAGMA user_version = " + std::to_string(currentVersion)).c_str());
        connection.exec("COMMIT");
    } catch (...) {
        connection.exec("ROLLBACK");
        throw;
    }
}

}  // namespace corvan::service
