#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace corvan {

// A failed SQLite call: the message holds SQLite's own text; `code` is the extended result code.
class SqliteError : public std::runtime_error {
public:
    SqliteError(const std::string& message, int code) : std::runtime_error(message), m_code(code) { }
    int code() const { return m_code; }
    // A UNIQUE, PRIMARY KEY or other constraint refused the write.
    bool isConstraintViolation() const;

private:
    int m_code;
};

class SqliteStatement;

// One SQLite connection (RAII). Used from one thread at a time.
class SqliteDatabase {
public:
    SqliteDatabase() = default;
    ~SqliteDatabase();
    SqliteDatabase(SqliteDatabase&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) { }
    SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Opens (creating when missing) the database file. Throws SqliteError.
    static SqliteDatabase open(const QString& filePath);
    void close();
    bool isOpen() const { return m_db != nullptr; }

    // Runs one or more statements without results. Throws SqliteError.
    void exec(const char* sql);
    SqliteStatement prepare(const char* sql);
    qint64 lastInsertRowId() const;
    // Rows inserted, updated or deleted through this connection since it was opened.
    qint64 totalChanges() const;

    [[noreturn]] void fail(int code) const;

private:
    explicit SqliteDatabase(sqlite3* db) : m_db(db) { }

    sqlite3* m_db = nullptr;
};

// A prepared statement (RAII). Bind with 1-based indexes; columns are 0-based.
class SqliteStatement {
public:
    SqliteStatement(SqliteDatabase& db, sqlite3_stmt* statement) : m_db(&db), m_statement(statement) { }
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept
        : m_db(other.m_db),
          m_statement(std::exchange(other.m_statement, nullptr))
    {
    }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    SqliteStatement& operator=(SqliteStatement&&) = delete;

    SqliteStatement& bind(int index, qint64 value);
    SqliteStatement& bind(int index, const QString& text);
    SqliteStatement& bind(int index, const QByteArray& utf8);
    SqliteStatement& bindNull(int index);
    template <class T>
    SqliteStatement& bind(int index, const std::optional<T>& value)
    {
        return value ? bind(index, *value) : bindNull(index);
    }

    // Advances to the next row: true while a row is available. Throws SqliteError.
    bool step();
    // Runs a statement that returns no rows, then resets it for reuse.
    void run();
    void reset();

    bool isNull(int column) const;
    qint64 integer(int column) const;
    QString text(int column) const;  // empty for NULL
    std::optional<QString> optionalText(int column) const;
    std::optional<qint64> optionalInteger(int column) const;
    QByteArray utf8(int column) const;

private:
    SqliteDatabase* m_db;
    sqlite3_stmt* m_statement;
};

// A write transaction: BEGIN IMMEDIATE on creation, ROLLBACK on destruction unless committed.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteDatabase& db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    void commit();

private:
    SqliteDatabase& m_db;
    bool m_done = false;
};

}  // namespace corvan
