#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace corvan::service {

// The SQL engines the stores run on. The store files write their SQL once, in the subset both understand
// (`?` parameters, ON CONFLICT upserts, RETURNING); where the engines differ a store asks `dialect()`.
enum class Dialect { sqlite, postgresql };

// A failed database call; the message is the engine's own text, `code` its error code (SQLite's extended
// result code; for PostgreSQL 0, with the SQLSTATE in `state`).
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, int code, std::string state = {})
        : std::runtime_error(message),
          m_code(code),
          m_state(std::move(state))
    {
    }
    int code() const { return m_code; }
    const std::string& state() const { return m_state; }

private:
    int m_code;
    std::string m_state;
};
using SqliteError = DatabaseError;

// One prepared statement of one engine, kept by its connection for the connection's lifetime.
// Parameters are 1-based, columns 0-based.
class StatementImpl {
public:
    virtual ~StatementImpl() = default;
    virtual void bindInteger(int index, std::int64_t value) = 0;
    virtual void bindReal(int index, double value) = 0;
    // `copy` false: the caller keeps the text alive and unchanged until the statement has run.
    virtual void bindText(int index, std::string_view text, bool copy) = 0;
    virtual void bindBlob(int index, std::string_view bytes) = 0;
    virtual void bindNull(int index) = 0;
    virtual bool step() = 0;
    // Runs a statement whose rows (if any) nobody reads. An engine may send it on without waiting for its
    // outcome: a failure then surfaces at the next statement that is read, `changes()` or the commit,
    // still inside the same transaction (which then applies nothing).
    virtual void run()
    {
        while (step()) { }
    }
    virtual bool isNull(int column) const = 0;
    // Integers and booleans (true is 1).
    virtual std::int64_t integer(int column) const = 0;
    virtual double real(int column) const = 0;
    virtual std::string text(int column) const = 0;
    virtual std::string blob(int column) const = 0;
    // Ends the run and forgets the bindings.
    virtual void reset() = 0;
};

// A prepared statement borrowed from its connection's cache: reset and unbound when the borrow ends, so
// the next user finds it fresh. Bind with 1-based indexes; columns are 0-based.
class Statement {
public:
    explicit Statement(StatementImpl& statement) : m_statement(&statement) { }
    ~Statement();
    Statement(Statement&& other) noexcept : m_statement(std::exchange(other.m_statement, nullptr)) { }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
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
    bool step() { return m_statement->step(); }
    // Runs a statement without result rows (see StatementImpl::run).
    void run() { m_statement->run(); }

    bool isNull(int column) const { return m_statement->isNull(column); }
    std::int64_t integer(int column) const { return m_statement->integer(column); }
    double real(int column) const { return m_statement->real(column); }
    std::string text(int column) const;  // empty for NULL
    std::optional<std::string> optionalText(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;
    std::string blob(int column) const;

private:
    StatementImpl* m_statement;
};

// One connection to the database, used by one thread at a time. Statements are prepared once per
// connection and kept for its lifetime.
class Connection {
public:
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    virtual Dialect dialect() const = 0;
    // Runs SQL text without parameters (several statements are allowed).
    virtual void exec(const char* sql) = 0;
    Statement prepare(const char* sql) { return Statement(prepareImpl(sql)); }
    // As prepare, for a query whose best plan depends on its values and on how large the tables have
    // grown: planned anew each time it runs (PostgreSQL; SQLite plans every statement with its values).
    Statement prepareReplanned(const char* sql) { return Statement(prepareReplannedImpl(sql)); }
    // Rows changed by the last INSERT, UPDATE or DELETE.
    virtual int changes() const = 0;
    // Drops what caches hold beyond what is in use.
    virtual void releaseMemory() { }

    // Inside a write transaction: waits until no other transaction (of this process or of another
    // instance sharing the database) holds `scope`, then holds it until this transaction ends. Write
    // transactions that touch the same vault, session or account take the same scope first, so they apply
    // one after the other as if there were one writer. SQLite has one writer anyway: nothing to do there.
    virtual void lock(std::string_view scope) = 0;
    // As `lock`, without waiting: false when another transaction holds `scope`.
    virtual bool tryLock(std::string_view scope) = 0;

    // A consistent snapshot for several reads.
    virtual void beginRead() = 0;
    virtual void endRead() = 0;

protected:
    Connection() = default;
    virtual StatementImpl& prepareImpl(const char* sql) = 0;
    virtual StatementImpl& prepareReplannedImpl(const char* sql) { return prepareImpl(sql); }
};

class WriteTransaction;

// The database and its connections. A request borrows a connection for its reads (`acquire`); writes go
// through a WriteTransaction.
class Database {
public:
    virtual ~Database() = default;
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

    virtual Dialect dialect() const = 0;
    virtual Lease acquire() = 0;
    // Gives back the memory caches hold (after large requests).
    virtual void releaseMemory() { }

    // One write transaction: its connection, committed by `commit`, rolled back when it goes unless
    // committed.
    class WriteScope {
    public:
        virtual ~WriteScope() = default;
        virtual Connection& connection() = 0;
        virtual void commit() = 0;
    };

protected:
    Database() = default;
    friend class WriteTransaction;
    virtual std::unique_ptr<WriteScope> beginWrite() = 0;
    // A borrowed connection comes back (a broken one is dropped).
    virtual void giveBack(std::unique_ptr<Connection> connection) = 0;
};

// A write transaction. A request that is refused after it began leaves nothing behind.
class WriteTransaction {
public:
    explicit WriteTransaction(Database& database) : m_scope(database.beginWrite()) { }
    ~WriteTransaction() = default;
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    Connection& db() { return m_scope->connection(); }
    void commit() { m_scope->commit(); }

private:
    std::unique_ptr<Database::WriteScope> m_scope;
};

// A read transaction: one consistent snapshot for several statements.
class ReadTransaction {
public:
    explicit ReadTransaction(Connection& connection) : m_connection(connection) { m_connection.beginRead(); }
    ~ReadTransaction() { m_connection.endRead(); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    Connection& m_connection;
};

// 64 bits of a lock scope's SHA-256: the key of PostgreSQL's advisory locks.
std::int64_t lockKey(std::string_view scope);

}  // namespace corvan::service
