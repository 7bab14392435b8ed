#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvan::service {

// A failed SQLite call; the message is SQLite's own text, `code` the extended result code.
class SqliteError : public std::runtime_error {
public:
    SqliteError(const std::string& message, int code) : std::runtime_error(message), m_code(code) { }
    int code() const { return m_code; }

private:
    int m_code;
};

class Connection;

// A prepared statement borrowed from its connection's cache: reset and unbound when the borrow ends, so
// the next user finds it fresh. Bind with 1-based indexes; columns are 0-based.
class Statement {
public:
    Statement(Connection& connection, sqlite3_stmt* statement)
        : m_connection(&connection),
          m_statement(statement)
    {
    }
    ~Statement();
    Statement(Statement&& other) noexcept
        : m_connection(other.m_connection),
          m_statement(std::exchange(other.m_statement, nullptr))
    {
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind(int index, const std::optional<std::int64_t>& value);
    Statement& bind(int index, const std::optional<std::string_view>& text);
    // Text that the caller keeps alive and unchanged until the statement has run: no copy is made (for
    // large texts).
    Statement& bindUnowned(int index, std::string_view text);
    Statement& bindBlob(int index, std::string_view bytes);
    Statement& bindNull(int index);

    // Advances to the next row: true while a row is available.
    bool step();
    // Runs a statement without result rows.
    void run();

    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    std::string text(int column) const;  // empty for NULL
    std::optional<std::string> optionalText(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;
    std::string blob(int column) const;

private:
    Connection* m_connection;
    sqlite3_stmt* m_statement;
};

// One SQLite connection, used by one thread at a time. Statements are prepared once per connection and
// kept for its lifetime.
class Connection {
public:
    // `cacheKiB` is the page cache of this connection.
    Connection(const std::filesystem::path& file, int cacheKiB);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(const char* sql);
    Statement prepare(const char* sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    // Drops what the page cache holds beyond what is in use.
    void releaseMemory();

    [[noreturn]] void fail(int code) const;

private:
    sqlite3* m_db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
};

// The one database file and its connections. A request borrows a connection for its reads; every write
// goes through the one writer connection, taken in turn under a mutex (SQLite admits one writer anyway;
// waiting on a mutex is fairer and quicker than SQLite's sleeping busy handler, and the writer's page cache
// stays warm). Readers run beside the writer on WAL snapshots.
class Database {
public:
    explicit Database(std::filesystem::path file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    class Lease {
    public:
        Lease(Database& database, std::unique_ptr<Connection> connection)
            : m_database(&database),
              m_connection(std::move(connection))
        {
        }
        ~Lease();
        Lease(Lease&&) noexcept = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;

        Connection& operator*() const { return *m_connection; }
        Connection* operator->() const { return m_connection.get(); }

    private:
        Database* m_database;
        std::unique_ptr<Connection> m_connection;
    };

    Lease acquire();
    // Gives back the memory the page caches of the writer and of idle readers hold (after large requests).
    void releaseMemory();

private:
    friend class WriteTransaction;

    void checkpointWhileOpen();

    std::filesystem::path m_file;
    std::mutex m_poolMutex;
    std::vector<std::unique_ptr<Connection>> m_idle;
    std::mutex m_writerMutex;
    std::unique_ptr<Connection> m_writer;
    // Copies the write-ahead log back into the database file on a thread of its own, so writers never do.
    std::mutex m_checkpointMutex;
    std::condition_variable m_checkpointWake;
    bool m_closing = false;
    std::thread m_checkpointer;
};

// A write transaction on the writer connection: takes the writer mutex, BEGIN IMMEDIATE; ROLLBACK on
// destruction unless committed. A request that is refused after it began leaves nothing behind.
class WriteTransaction {
public:
    explicit WriteTransaction(Database& database);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    Connection& db() { return m_connection; }
    void commit();

private:
    std::unique_lock<std::mutex> m_lock;
    Connection& m_connection;
    bool m_done = false;
};

// A read transaction: one consistent snapshot for several statements.
class ReadTransaction {
public:
    explicit ReadTransaction(Connection& connection);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    Connection& m_connection;
};

}  // namespace corvan::service
