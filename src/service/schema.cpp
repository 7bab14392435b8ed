#include "schema.h"

#include "database.h"

#include <string>

namespace corvan::service {

namespace {

constexpr int currentVersion = 4;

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

// Version 4: what decides a request is in the database, never in one process's memory, so several
// instances can share it: the sign-in rate buckets, the last run of each periodic job, the uploads an
// object store was told to expect, and the vaults whose objects are still to be removed.
constexpr const char* schemaV4 = R"sql(
CREATE TABLE rate_buckets (
    name TEXT PRIMARY KEY,
    tokens REAL NOT NULL,
    updated REAL NOT NULL
);
CREATE TABLE jobs (
    name TEXT PRIMARY KEY,
    last_run INTEGER NOT NULL
);
CREATE TABLE upload_intents (
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    blob_file TEXT NOT NULL,
    content_sha256 TEXT NOT NULL,
    issued_at INTEGER NOT NULL,
    PRIMARY KEY (vault_id, blob_file)
);
CREATE INDEX upload_intents_content ON upload_intents(vault_id, content_sha256);
CREATE INDEX upload_intents_issued ON upload_intents(issued_at);
CREATE TABLE deleted_vaults (
    vault_id TEXT PRIMARY KEY,
    deleted_at INTEGER NOT NULL
);
)sql";

// The same tables on PostgreSQL, at version 4: integers are 64-bit, bytes are bytea, texts compare
// byte by byte (COLLATE "C", as SQLite does), and vaults keep their creation order in `seq`.
constexpr const char* postgresV4 = R"sql(
CREATE TABLE accounts (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    email TEXT COLLATE "C" NOT NULL UNIQUE,
    salt BYTEA NOT NULL,
    created_at BIGINT NOT NULL
);
CREATE TABLE otp_codes (
    email TEXT COLLATE "C" NOT NULL,
    requester TEXT COLLATE "C" NOT NULL,
    code_hash BYTEA NOT NULL,
    requested_at BIGINT NOT NULL,
    expires_at BIGINT NOT NULL,
    failed_attempts BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (email, requester)
);
CREATE INDEX otp_codes_expiry ON otp_codes(expires_at);
CREATE TABLE sessions (
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device_uid TEXT COLLATE "C" NOT NULL,
    platform TEXT COLLATE "C" NOT NULL,
    created_at BIGINT NOT NULL,
    revoked_at BIGINT
);
CREATE INDEX sessions_account ON sessions(account_id);
CREATE TABLE refresh_tokens (
    token_hash BYTEA PRIMARY KEY,
    session_id BIGINT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    expires_at BIGINT NOT NULL,
    rotated_at BIGINT,
    access_hash BYTEA,
    successor_hash BYTEA,
    access_used_at BIGINT
);
CREATE INDEX refresh_tokens_session ON refresh_tokens(session_id);
CREATE INDEX refresh_tokens_access ON refresh_tokens(access_hash);
CREATE INDEX refresh_tokens_expiry ON refresh_tokens(expires_at);
CREATE TABLE access_tokens (
    token_hash BYTEA PRIMARY KEY,
    session_id BIGINT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    expires_at BIGINT NOT NULL,
    used_at BIGINT
);
CREATE INDEX access_tokens_session ON access_tokens(session_id);
CREATE INDEX access_tokens_expiry ON access_tokens(expires_at);
CREATE TABLE vaults (
    id TEXT COLLATE "C" PRIMARY KEY,
    account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT COLLATE "C" NOT NULL,
    sync_mode TEXT COLLATE "C" NOT NULL,
    primary_device_id TEXT COLLATE "C" NOT NULL,
    created_at TEXT COLLATE "C" NOT NULL,
    updated_at TEXT COLLATE "C" NOT NULL,
    last_event_id BIGINT NOT NULL DEFAULT 0,
    pending_contents BIGINT NOT NULL DEFAULT 0,
    seq BIGINT GENERATED ALWAYS AS IDENTITY
);
CREATE INDEX vaults_account ON vaults(account_id, created_at);
CREATE TABLE events (
    vault_id TEXT COLLATE "C" NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    id BIGINT NOT NULL,
    type TEXT COLLATE "C" NOT NULL,
    payload TEXT COLLATE "C" NOT NULL,
    content_sha256 TEXT COLLATE "C",
    created_at BIGINT NOT NULL,
    PRIMARY KEY (vault_id, id)
);
CREATE TABLE tracks (
    vault_id TEXT COLLATE "C" NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    track_uid TEXT COLLATE "C" NOT NULL,
    content_sha256 TEXT COLLATE "C",
    metadata_ciphertext TEXT COLLATE "C",
    metadata_nonce TEXT COLLATE "C",
    size_bytes BIGINT,
    format TEXT COLLATE "C",
    added_at TEXT COLLATE "C",
    deleted BIGINT NOT NULL DEFAULT 0,
    updated_at BIGINT NOT NULL,
    PRIMARY KEY (vault_id, track_uid)
);
CREATE INDEX tracks_content ON tracks(vault_id, content_sha256);
CREATE TABLE contents (
    vault_id TEXT COLLATE "C" NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    content_sha256 TEXT COLLATE "C" NOT NULL,
    state TEXT COLLATE "C" NOT NULL,
    blob_file TEXT COLLATE "C",
    blob_sha256 TEXT COLLATE "C",
    size_bytes BIGINT,
    ready_announced BIGINT NOT NULL DEFAULT 0,
    pending_since BIGINT NOT NULL,
    updated_at BIGINT NOT NULL,
    prefix TEXT COLLATE "C" GENERATED ALWAYS AS (substr(content_sha256, 1, 12)) STORED,
    PRIMARY KEY (vault_id, content_sha256)
);
CREATE INDEX contents_state ON contents(vault_id, state, pending_since, content_sha256);
CREATE INDEX contents_prefix ON contents(vault_id, prefix);
CREATE TABLE inventory (
    vault_id TEXT COLLATE "C" NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    device_uid TEXT COLLATE "C" NOT NULL,
    prefix TEXT COLLATE "C" NOT NULL,
    PRIMARY KEY (vault_id, device_uid, prefix)
);
CREATE INDEX inventory_prefix ON inventory(vault_id, prefix);
CREATE TABLE vault_devices (
    vault_id TEXT COLLATE "C" NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    device_uid TEXT COLLATE "C" NOT NULL,
    last_seen BIGINT NOT NULL,
    PRIMARY KEY (vault_id, device_uid)
);
CREATE INDEX vault_devices_seen ON vault_devices(last_seen);
CREATE TABLE idempotency (
    account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    key TEXT COLLATE "C" NOT NULL,
    request_hash BYTEA NOT NULL,
    status BIGINT NOT NULL,
    response TEXT COLLATE "C" NOT NULL,
    created_at BIGINT NOT NULL,
    PRIMARY KEY (account_id, key)
);
CREATE INDEX idempotency_created ON idempotency(created_at);
CREATE TABLE usage (
    account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    day TEXT COLLATE "C" NOT NULL,
    sync_requests BIGINT NOT NULL DEFAULT 0,
    upload_bytes BIGINT NOT NULL DEFAULT 0,
    download_bytes BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (account_id, day)
);
CREATE TABLE app_events (
    day TEXT COLLATE "C" NOT NULL,
    event TEXT COLLATE "C" NOT NULL,
    count BIGINT NOT NULL,
    PRIMARY KEY (day, event)
);
CREATE TABLE rate_buckets (
    name TEXT COLLATE "C" PRIMARY KEY,
    tokens DOUBLE PRECISION NOT NULL,
    updated DOUBLE PRECISION NOT NULL
);
CREATE TABLE jobs (
    name TEXT COLLATE "C" PRIMARY KEY,
    last_run BIGINT NOT NULL
);
CREATE TABLE upload_intents (
    vault_id TEXT COLLATE "C" NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    blob_file TEXT COLLATE "C" NOT NULL,
    content_sha256 TEXT COLLATE "C" NOT NULL,
    issued_at BIGINT NOT NULL,
    PRIMARY KEY (vault_id, blob_file)
);
CREATE INDEX upload_intents_content ON upload_intents(vault_id, content_sha256);
CREATE INDEX upload_intents_issued ON upload_intents(issued_at);
CREATE TABLE deleted_vaults (
    vault_id TEXT COLLATE "C" PRIMARY KEY,
    deleted_at BIGINT NOT NULL
);
)sql";

// Later versions: one step each, in order, after version 4 (the first on PostgreSQL).
struct PostgresStep {
    int version;
    const char* sql;
};
constexpr PostgresStep postgresSteps[] = {{4, postgresV4}};

// Migrations of several instances that start together must not run twice: the first takes this lock
// inside its migration transaction, the others wait for it and then find the schema current.
constexpr const char* migrationLock = "corvan-sync-service schema migration";

void migratePostgres(Connection& connection)
{
    connection.exec("BEGIN");
    try {
        connection.lock(migrationLock);
        connection.exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
        int version = 0;
        {
            Statement query = connection.prepare("SELECT max(version) FROM schema_version");
            if (query.step() && !query.isNull(0)) {
                version = static_cast<int>(query.integer(0));
            }
        }
        if (version > currentVersion) {
            throw DatabaseError("the database was written by a newer service (schema version "
                    + std::to_string(version) + ")",
                0);
        }
        for (const PostgresStep& step : postgresSteps) {
            if (version < step.version) {
                connection.exec(step.sql);
                version = step.version;
            }
        }
        connection.exec("DELETE FROM schema_version");
        connection.prepare("INSERT INTO schema_version (version) VALUES (?)")
            .bind(1, static_cast<std::int64_t>(version))
            .run();
        connection.exec("COMMIT");
    } catch (...) {
        try {
            connection.exec("ROLLBACK");
        } catch (const DatabaseError&) {
        }
        throw;
    }
}

int userVersion(Connection& connection)
{
    Statement statement = connection.prepare("PRAGMA user_version");
    return statement.step() ? static_cast<int>(statement.integer(0)) : 0;
}

}  // namespace

void migrateSchema(Connection& connection)
{
    if (connection.dialect() == Dialect::postgresql) {
        migratePostgres(connection);
        return;
    }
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
        if (version < 4) {
            connection.exec(schemaV4);
        }
        connection.exec(("PRAGMA user_version = " + std::to_string(currentVersion)).c_str());
        connection.exec("COMMIT");
    } catch (...) {
        connection.exec("ROLLBACK");
        throw;
    }
}

}  // namespace corvan::service
