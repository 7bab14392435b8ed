#include "sqlite_db.h"

#include <sqlite3.h>

#include <chrono>

namespace corvan::service {

Statement::~Statement()
{
    if (m_statement != nullptr) {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
}

Statement& Statement::bind(int index, std::int64_t value)
{
    const int code = sqlite3_bind_int64(m_statement, index, value);
    if (code != SQLITE_OK) {
        m_connection->fail(code);
    }
    return *this;
}

Statement& Statement::bind(int index, std::string_view text)
{
    const int code
        = sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (code != SQLITE_OK) {
        m_connection->fail(code);
    }
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text)
{
    return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value)
{
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bindUnowned(int index, std::string_view text)
{
    const int code
        = sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (code != SQLITE_OK) {
        m_connection->fail(code);
    }
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string_view>& text)
{
    // A view's text is kept by its owner while the statement runs: no copy.
    return text ? bindUnowned(index, *text) : bindNull(index);
}

Statement& Statement::bindBlob(int index, std::string_view bytes)
{
    const int code = sqlite3_bind_blob64(m_statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (code != SQLITE_OK) {
        m_connection->fail(code);
    }
    return *this;
}

Statement& Statement::bindNull(int index)
{
    const int code = sqlite3_bind_null(m_statement, index);
    if (code != SQLITE_OK) {
        m_connection->fail(code);
    }
    return *this;
}

bool Statement::step()
{
    const int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    m_connection->fail(code);
}

void Statement::run()
{
    while (step()) { }
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

std::string Statement::text(int column) const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    if (text == nullptr) {
        return {};
    }
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
}

std::optional<std::string> Statement::optionalText(int column) const
{
    if (isNull(column)) {
        return std::nullopt;
    }
    return text(column);
}

std::optional<std::int64_t> Statement::optionalInteger(int column) const
{
    if (isNull(column)) {
        return std::nullopt;
    }
    return integer(column);
}

std::string Statement::blob(int column) const
{
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
    if (bytes == nullptr) {
        return {};
    }
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
}

Connection::Connection(const std::filesystem::path& file, int cacheKiB)
{
    const int code = sqlite3_open_v2(file.c_str(), &m_db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    if (code != SQLITE_OK) {
        const std::string message = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(code);
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw SqliteError(message + " (" + file.string() + ")", code);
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

Connection::~Connection()
{
    for (auto& [sql, statement] : m_statements) {
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(m_db);
}

void Connection::exec(const char* sql)
{
    const int code = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        fail(code);
    }
}

Statement Connection::prepare(const char* sql)
{
    auto found = m_statements.find(sql);
    if (found == m_statements.end()) {
        sqlite3_stmt* statement = nullptr;
        const int code = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (code != SQLITE_OK) {
            fail(code);
        }
        found = m_statements.emplace(sql, statement).first;
    }
    return Statement(*this, found->second);
}

int Connection::changes() const
{
    return sqlite3_changes(m_db);
}

void Connection::fail(int code) const
{
    throw SqliteError(m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(code), code);
}

namespace {

// Page caches are kept small: every request's memory counts, and the file system caches the file anyway.
constexpr int readerCacheKiB = 2 * 1024;
constexpr int writerCacheKiB = 8 * 1024;
constexpr std::uintmax_t maxLogBytes = 32 * 1024 * 1024;

}  // namespace

Database::Database(std::filesystem::path file)
    : m_file(std::move(file)),
      m_writer(std::make_unique<Connection>(m_file, writerCacheKiB))
{
    m_writer->exec("PRAGMA wal_autocheckpoint = 0");
    m_checkpointer = std::thread([this] { checkpointWhileOpen(); });
}

Database::~Database()
{
    {
        const std::lock_guard lock(m_checkpointMutex);
        m_closing = true;
    }
    m_checkpointWake.notify_all();
    m_checkpointer.join();
}

void Database::checkpointWhileOpen()
{
    try {
        Connection connection(m_file, readerCacheKiB);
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
    } catch (const SqliteError&) {
        // The next start checkpoints what is left; the writer never depends on this thread.
    }
}

Database::Lease::~Lease()
{
    if (m_connection) {
        const std::lock_guard lock(m_database->m_poolMutex);
        m_database->m_idle.push_back(std::move(m_connection));
    }
}

Database::Lease Database::acquire()
{
    {
        const std::lock_guard lock(m_poolMutex);
        if (!m_idle.empty()) {
            std::unique_ptr<Connection> connection = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    return Lease(*this, std::make_unique<Connection>(m_file, readerCacheKiB));
}

void Database::releaseMemory()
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

void Connection::releaseMemory()
{
    sqlite3_db_release_memory(m_db);
}

WriteTransaction::WriteTransaction(Database& database)
    : m_lock(database.m_writerMutex),
      m_connection(*database.m_writer)
{
    m_connection.exec("BEGIN IMMEDIATE");
}

WriteTransaction::~WriteTransaction()
{
    if (!m_done) {
        try {
            m_connection.exec("ROLLBACK");
        } catch (const SqliteError&) {
            // A failed statement may already have ended the transaction.
        }
    }
}

void WriteTransaction::commit()
{
    m_connection.exec("COMMIT");
    m_done = true;
}

ReadTransaction::ReadTransaction(Connection& connection) : m_connection(connection)
{
    m_connection.exec("BEGIN");
}

ReadTransaction::~ReadTransaction()
{
    try {
        m_connection.exec("COMMIT");
    } catch (const SqliteError&) {
    }
}

}  // namespace corvan::service
