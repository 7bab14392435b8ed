#include "sqlite_db.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvan::service {

namespace {

// Page caches are kept small: every request's memory counts, and the file system caches the file anyway.
constexpr int readerCacheKiB = 2 * 1024;
constexpr int writerCacheKiB = 8 * 1024;
constexpr std::uintmax_t maxLogBytes = 32 * 1024 * 1024;

class SqliteConnection;

class SqliteStatement final : public StatementImpl {
public:
    SqliteStatement(SqliteConnection& connection, sqlite3_stmt* statement)
        : m_connection(connection),
          m_statement(statement)
    {
    }
    ~SqliteStatement() override { sqlite3_finalize(m_statement); }

    void bindInteger(int index, std::int64_t value) override
    {
        check(sqlite3_bind_int64(m_statement, index, value));
    }
    void bindReal(int index, double value) override { check(sqlite3_bind_double(m_statement, index, value)); }
    void bindText(int index, std::string_view text, bool copy) override
    {
        check(sqlite3_bind_text64(m_statement, index, text.data(), text.size(),
            copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8));
    }
    void bindBlob(int index, std::string_view bytes) override
    {
        check(sqlite3_bind_blob64(m_statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    }
    void bindNull(int index) override { check(sqlite3_bind_null(m_statement, index)); }
    bool step() override;
    bool isNull(int column) const override { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
    std::int64_t integer(int column) const override { return sqlite3_column_int64(m_statement, column); }
    double real(int column) const override { return sqlite3_column_double(m_statement, column); }
    std::string text(int column) const override
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        if (text == nullptr) {
            return {};
        }
        return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
    }
    std::string blob(int column) const override
    {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
        if (bytes == nullptr) {
            return {};
        }
        return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
    }
    void reset() override
    {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }

private:
    void check(int code) const;

    SqliteConnection& m_connection;
    sqlite3_stmt* m_statement;
};

// One SQLite connection, used by one thread at a time.
class SqliteConnection final : public Connection {
public:
    SqliteConnection(const std::filesystem::path& file, int cacheKiB);
    ~SqliteConnection() override
    {
        m_statements.clear();
        sqlite3_close_v2(m_db);
    }

    Dialect dialect() const override { return Dialect::sqlite; }
    void exec(const char* sql) override
    {
        const int code = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) {
            fail(code);
        }
    }
    int changes() const override { return sqlite3_changes(m_db); }
    void releaseMemory() override { sqlite3_db_release_memory(m_db); }
    // One writer at a time already (the writer mutex): every transaction has every scope.
    void lock(std::string_view) override { }
    bool tryLock(std::string_view) override { return true; }
    void beginRead() override { exec("BEGIN"); }
    void endRead() override
    {
        try {
            exec("COMMIT");
        } catch (const DatabaseError&) {
        }
    }

    [[noreturn]] void fail(int code) const
    {
        throw DatabaseError(m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(code), code);
    }

protected:
    StatementImpl& prepareImpl(const char* sql) override
    {
        auto found = m_statements.find(sql);
        if (found == m_statements.end()) {
            sqlite3_stmt* statement = nullptr;
            const int code
                = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
            if (code != SQLITE_OK) {
                fail(code);
            }
            found = m_statements.emplace(sql, std::make_unique<SqliteStatement>(*this, statement)).first;
        }
        return *found->second;
    }

private:
    sqlite3* m_db = nullptr;
    std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> m_statements;
};

void SqliteStatement::check(int code) const
{
    if (code != SQLITE_OK) {
        m_connection.fail(code);
    }
}

bool SqliteStatement::step()
{
    const int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    m_connection.fail(code);
}

SqliteConnection::SqliteConnection(const std::filesystem::path& file, int cacheKiB)
{
    const int code = sqlite3_open_v2(file.c_str(), &m_db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    if (code != SQLITE_OK) {
        const std::string message = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(code);
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw DatabaseError(message + " (" + file.string() + ")", code);
    }
    // Another process (a backup tool, the sqlite3 shell) may hold the file briefly; this process's own
    // writers never wait here, they queue on the writer mutex.
    sqlite3_busy_timeout(m_db, 10000);
    // Every acknowledged request is durable: a device deletes the operations the service accepted, so a
    // commit lost to a power cut would lose them everywhere. FULL syncs the WAL on every commit.
    exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
    // No mapping of the database file: mapped pages count as the process's memory, and the file system
    // caches the file as well without it.
    exec("PRAGMA mmap_size = 0;");
    exec(("PRAGMA cache_size = -" + std::to_string(cacheKiB) + ";").c_str());
}

class SqliteDatabase final : public Database {
public:
    explicit SqliteDatabase(std::filesystem::path file)
        : m_file(std::move(file)),
          m_writer(std::make_unique<SqliteConnection>(m_file, writerCacheKiB))
    {
        m_writer->exec("PRAGMA wal_autocheckpoint = 0");
        m_checkpointer = std::thread([this] { checkpointWhileOpen(); });
    }
    ~SqliteDatabase() override
    {
        {
            const std::lock_guard lock(m_checkpointMutex);
            m_closing = true;
        }
        m_checkpointWake.notify_all();
        m_checkpointer.join();
    }

    Dialect dialect() const override { return Dialect::sqlite; }

    Lease acquire() override
    {
        {
            const std::lock_guard lock(m_poolMutex);
            if (!m_idle.empty()) {
                std::unique_ptr<Connection> connection = std::move(m_idle.back());
                m_idle.pop_back();
                return Lease(*this, std::move(connection));
            }
        }
        return Lease(*this, std::make_unique<SqliteConnection>(m_file, readerCacheKiB));
    }

    void releaseMemory() override
    {
        {
            const std::lock_guard lock(m_writerMutex);
            m_writer->releaseMemory();
        }
        const std::lock_guard lock(m_poolMutex);
        for (const auto& connection : m_idle) {
            connection->releaseMemory();
        }
    }

protected:
    // A write transaction on the writer connection: takes the writer mutex, BEGIN IMMEDIATE.
    class Scope final : public WriteScope {
    public:
        explicit Scope(SqliteDatabase& database)
            : m_lock(database.m_writerMutex),
              m_connection(*database.m_writer)
        {
            m_connection.exec("BEGIN IMMEDIATE");
        }
        ~Scope() override
        {
            if (!m_done) {
                try {
                    m_connection.exec("ROLLBACK");
                } catch (const DatabaseError&) {
                    // A failed statement may already have ended the transaction.
                }
            }
        }
        Connection& connection() override { return m_connection; }
        void commit() override
        {
            m_connection.exec("COMMIT");
            m_done = true;
        }

    private:
        std::unique_lock<std::mutex> m_lock;
        Connection& m_connection;
        bool m_done = false;
    };

    std::unique_ptr<WriteScope> beginWrite() override { return std::make_unique<Scope>(*this); }

    void giveBack(std::unique_ptr<Connection> connection) override
    {
        const std::lock_guard lock(m_poolMutex);
        m_idle.push_back(std::move(connection));
    }

private:
    void checkpointWhileOpen()
    {
        try {
            SqliteConnection connection(m_file, readerCacheKiB);
            std::unique_lock lock(m_checkpointMutex);
            while (!m_closing) {
                m_checkpointWake.wait_for(lock, std::chrono::milliseconds(250));
                lock.unlock();
                // PASSIVE neither waits for nor blocks readers and the writer. Under steady writing the log
                // never gets a quiet moment to start over, so past a size the writer is held off while the
                // rest (little, after the passive rounds) is copied and the log truncated.
                connection.exec("PRAGMA wal_checkpoint(PASSIVE)");
                std::error_code error;
                const auto logSize = std::filesystem::file_size(m_file.string() + "-wal", error);
                if (!error && logSize > maxLogBytes) {
                    const std::lock_guard writer(m_writerMutex);
                    connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
                }
                lock.lock();
            }
        } catch (const DatabaseError&) {
            // The next start checkpoints what is left; the writer never depends on this thread.
        }
    }

    std::filesystem::path m_file;
    std::mutex m_poolMutex;
    std::vector<std::unique_ptr<Connection>> m_idle;
    std::mutex m_writerMutex;
    std::unique_ptr<SqliteConnection> m_writer;
    // Copies the write-ahead log back into the database file on a thread of its own, so writers never do.
    std::mutex m_checkpointMutex;
    std::condition_variable m_checkpointWake;
    bool m_closing = false;
    std::thread m_checkpointer;
};

}  // namespace

std::unique_ptr<Database> openSqliteDatabase(const std::filesystem::path& file)
{
    return std::make_unique<SqliteDatabase>(file);
}

}  // namespace corvan::service
