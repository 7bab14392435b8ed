#pragma once

// The PostgreSQL engine of the stores (libpq), for several instances sharing one database.

#include "database.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvan::service {

// Connects to `url` (a libpq connection URI, postgresql://user@host:port/database?…) with at most
// `maxConnections` connections, opened as requests need them and kept. Throws DatabaseError when the
// first connection cannot be made.
//
// Write transactions are READ COMMITTED; those that must not interleave take the same scope lock first
// (Connection::lock: a transaction-scoped advisory lock), after which every statement sees what the
// transactions before them committed. Reads borrow a connection and run in autocommit, or in one
// REPEATABLE READ snapshot (ReadTransaction). `synchronous_commit` is kept at least `local`, so a commit
// that answered is on the server's disk.
std::unique_ptr<Database> openPostgresDatabase(const std::string& url, int maxConnections);

// `?` and `?N` parameters as PostgreSQL's `$1`, `$N` (outside quoted text).
std::string postgresParameters(const char* sql);

// A one-dimensional array literal ({"a",NULL,"b\"c"}) built element by element: for a whole batch of
// rows in one statement, as a text parameter cast to its array type (`unnest(?::text::text[])`). Every
// element is quoted, `"` and `\` escaped, so any text (without NUL, which PostgreSQL's texts cannot hold)
// arrives as it was.
class PostgresArray {
public:
    void add(std::string_view text);
    void add(std::int64_t value);
    void addNull();
    bool empty() const { return m_count == 0; }
    std::size_t size() const { return m_count; }
    // The literal; the builder starts over.
    std::string take();

private:
    void separate();

    std::string m_text = "{";
    std::size_t m_count = 0;
};

// The URL without its password (for log lines).
std::string redactedDatabaseUrl(const std::string& url);

}  // namespace corvan::service
