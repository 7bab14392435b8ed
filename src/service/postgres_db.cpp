/*
 * Runs the stores' SQL on PostgreSQL through libpq, over a bounded pool of connections shared
 * between threads. Readers borrow a connection with acquire(); a writer gets a Scope, which opens
 * a transaction and puts its connection in pipeline mode, so that statements are sent without
 * waiting and their outcomes are read later at a sync point. A connection keeps its statements by
 * SQL text, and a statement is used in the order bind, step or run, read the columns, reset.
 * Statement results come in binary form and are decoded by column type. A connection coming back
 * is taken out of its pipeline and transaction first, and closed if that fails. The functions at
 * the end translate placeholders, build array literals and mask the password in a URL.
 */
#include "postgres_db.h"

#include <libpq-fe.h>

#include <arpa/inet.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvan::service {

namespace {

// Type oids of the results the stores read (pg_type.h).
constexpr Oid boolOid = 16;
constexpr Oid byteaOid = 17;
constexpr Oid int8Oid = 20;
constexpr Oid int2Oid = 21;
constexpr Oid int4Oid = 23;
constexpr Oid float4Oid = 700;
constexpr Oid float8Oid = 701;
constexpr int binaryFormat = 1;
// Statements sent ahead in a pipeline before their outcomes are read, at most (their results, a few
// dozen bytes each, wait in the socket's buffers meanwhile).
constexpr int maxQueued = 256;

// Builds a number from bytes in network order, the order of PostgreSQL's binary results: 01 02
// gives 1 * 256 + 2 = 258. The cast to unsigned char matters: where char is signed, a byte FF
// would widen to -1 and set all the higher bits.
std::uint64_t bigEndian(const char* bytes, int length)
{
    std::uint64_t value = 0;
    for (int i = 0; i < length; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

class PgConnection;

// One result row at a time of a prepared statement, results in binary form.
class PgStatement final : public StatementImpl {
public:
    // `text` non-empty: not a prepared statement but that SQL, planned anew each time it runs.
    PgStatement(PgConnection& connection, std::string name, int parameters, std::string text = {})
        : m_connection(connection),
          m_name(std::move(name)),
          m_text(std::move(text)),
          m_owned(static_cast<std::size_t>(parameters)),
          m_values(static_cast<std::size_t>(parameters), nullptr),
          m_lengths(static_cast<std::size_t>(parameters), 0),
          m_formats(static_cast<std::size_t>(parameters), 0)
    {
    }
    ~PgStatement() override { clearResult(); }

    // Numbers go in text form, so the server parses them into whatever type it inferred for the
    // parameter; in binary form the byte count would have to match that type exactly (2, 4 or 8
    // for integers).
    void bindInteger(int index, std::int64_t value) override { own(index, std::to_string(value), 0); }
    void bindReal(int index, double value) override
    {
        char text[64];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // double: 0.1 is sent as "0.1", with no digits lost.
        const auto [end, error] = std::to_chars(text, text + sizeof text, value);
        own(index, std::string(text, error == std::errc() ? end : text), 0);
    }
    // Texts go in binary form (the raw UTF-8 bytes with their length), so an unowned text is sent from
    // where it is, without a copy or a terminating NUL.
    void bindText(int index, std::string_view text, bool copy) override
    {
        if (copy) {
            own(index, std::string(text), binaryFormat);
            return;
        }
        const std::size_t i = slot(index);
        // Swapping with a new string also frees the buffer of a value owned earlier, which clear()
        // would keep.
        std::string().swap(m_owned[i]);
        // A null pointer means SQL NULL to libpq, and a default-made string_view has one. Pointing
        // at "" keeps an empty text an empty text.
        m_values[i] = text.data() != nullptr ? text.data() : "";
        m_lengths[i] = static_cast<int>(text.size());
        m_formats[i] = binaryFormat;
    }
    void bindBlob(int index, std::string_view bytes) override
    {
        own(index, std::string(bytes), binaryFormat);
    }
    void bindNull(int index) override
    {
        const std::size_t i = slot(index);
        m_values[i] = nullptr;
        m_lengths[i] = 0;
        m_formats[i] = 0;
    }
    // Runs the statement at the first call, then moves through its rows; the columns can be read
    // after it has returned true.
    bool step() override;
    void run() override;
    bool isNull(int column) const override { return PQgetisnull(m_result, m_row, column) != 0; }
    std::int64_t integer(int column) const override;
    double real(int column) const override;
    std::string text(int column) const override;
    std::string blob(int column) const override
    {
        return std::string(PQgetvalue(m_result, m_row, column),
            static_cast<std::size_t>(PQgetlength(m_result, m_row, column)));
    }
    // Needed before the statement can run again, since a result still held makes step() go on with
    // the old rows. Parameters fall back to null, so one that is not bound next time is sent as
    // SQL NULL and not as its previous value.
    void reset() override
    {
        clearResult();
        for (std::size_t i = 0; i < m_values.size(); ++i) {
            m_values[i] = nullptr;
            m_lengths[i] = 0;
            m_formats[i] = 0;
            std::string().swap(m_owned[i]);
        }
    }

private:
    // Turns a parameter number, counted from 1, into a vector index: with two parameters, 1 and 2
    // give 0 and 1, while 0 and 3 throw.
    std::size_t slot(int index) const
    {
        if (index < 1 || static_cast<std::size_t>(index) > m_values.size()) {
            throw DatabaseError("parameter index " + std::to_string(index) + " out of range", 0);
        }
        return static_cast<std::size_t>(index - 1);
    }
    // The pointer is taken after the move, from the string in its final place. An empty value
    // still has a non-null data(), so it does not become SQL NULL. In text form libpq ignores the
    // length and reads up to the terminating NUL, which std::string supplies.
    void own(int index, std::string value, int format)
    {
        const std::size_t i = slot(index);
        m_owned[i] = std::move(value);
        m_values[i] = m_owned[i].data();
        m_lengths[i] = static_cast<int>(m_owned[i].size());
        m_formats[i] = format;
    }
    void clearResult()
    {
        if (m_result != nullptr) {
            PQclear(m_result);
            m_result = nullptr;
        }
        m_row = -1;
        m_rows = 0;
    }

    PgConnection& m_connection;
    std::string m_name;
    std::string m_text;
    // Never resized after construction: m_values points into these strings, and a short string
    // keeps its characters inside the object itself, so moving the elements would leave those
    // pointers dangling.
    std::vector<std::string> m_owned;
    std::vector<const char*> m_values;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
    // Null until the statement has run. It then holds the complete result, with m_row as the
    // current row: -1 before the first, m_rows - 1 at the last.
    PGresult* m_result = nullptr;
    int m_row = -1;
    int m_rows = 0;
};

// One server session with its statements, for one user at a time. Outside pipeline mode a
// statement runs and is checked at once through run(); inside, send() queues it and sync() reads
// what was queued, so a failure may surface in a later call than the one that caused it.
class PgConnection final : public Connection {
public:
    explicit PgConnection(const std::string& url)
    {
        // The 1 in the call makes libpq expand `dbname` as a full connection URI. Later keywords
        // win over earlier ones, so the name and the timeout (in seconds) set here replace those
        // in the URL.
        const char* keys[] = {"dbname", "application_name", "connect_timeout", nullptr};
        const char* values[] = {url.c_str(), "corvan-sync-service", "10", nullptr};
        m_conn = PQconnectdbParams(keys, values, 1);
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            // Copied before PQfinish, which frees the connection and the message with it. libpq
            // returns a null connection just when it cannot allocate one.
            const std::string message = m_conn != nullptr ? PQerrorMessage(m_conn) : "out of memory";
            PQfinish(m_conn);
            m_conn = nullptr;
            throw DatabaseError("cannot connect to PostgreSQL: " + trimmedMessage(message), 0);
        }
        // Acknowledged means durable: a commit must be on the server's disk before it answers. Only "off"
        // is weaker than that; stronger settings (remote_apply, ...) are the operator's and stay.
        PGresult* shown = PQexec(m_conn, "SHOW synchronous_commit");
        // PQexec gives results in text form, so the setting can be compared as a string. If the
        // query fails, `off` is false and the setting is left as it is.
        const bool off = PQresultStatus(shown) == PGRES_TUPLES_OK && PQntuples(shown) == 1
            && std::strcmp(PQgetvalue(shown, 0, 0), "off") == 0;
        PQclear(shown);
        exec(off ? "SET synchronous_commit = local; SET client_min_messages = warning"
                 : "SET client_min_messages = warning");
    }
    ~PgConnection() override
    {
        m_statements.clear();
        m_replanned.clear();
        PQfinish(m_conn);
    }

    Dialect dialect() const override { return Dialect::postgresql; }
    // PQexec is not allowed in pipeline mode, so the pipeline is closed first, which can throw the
    // failure of a statement sent earlier, and reopened afterwards. When `sql` itself fails,
    // check() throws before the reopening, and later statements run one by one. `sql` may hold
    // several statements separated by semicolons.
    void exec(const char* sql) override
    {
        const bool pipelined = m_pipelined;
        if (pipelined) {
            endPipeline();
        }
        PGresult* result = PQexec(m_conn, sql);
        check(result);
        PQclear(result);
        if (pipelined) {
            beginPipeline();
        }
    }
    // The count belongs to the last statement, whose outcome may still be unread in a pipeline;
    // reading it changes the connection, hence the const_cast. This can therefore throw the
    // failure of any statement queued before.
    int changes() const override
    {
        if (m_queued > 0) {
            const_cast<PgConnection*>(this)->sync(false);
        }
        return m_changes;
    }

    // Write transactions pipeline their statements: a statement whose outcome is not read is sent on at
    // once, and the outcomes of all sent so far are read together when something needs one (a query's
    // rows, `changes()`, the commit): one round trip to the server for many statements.
    void beginPipeline()
    {
        if (PQenterPipelineMode(m_conn) != 1) {
            throw DatabaseError(
                "PostgreSQL: cannot enter pipeline mode: " + trimmedMessage(PQerrorMessage(m_conn)), 0);
        }
        m_pipelined = true;
    }
    // Reads what is outstanding (throwing its first failure) and leaves pipeline mode.
    void endPipeline()
    {
        if (!m_pipelined) {
            return;
        }
        // The failure is held back until pipeline mode has been left, so that the caller who
        // catches it can still send a plain ROLLBACK through PQexec.
        std::optional<DatabaseError> failure;
        try {
            if (m_queued > 0) {
                sync(false);
            }
        } catch (const DatabaseError& error) {
            failure = error;
        }
        PQexitPipelineMode(m_conn);
        m_pipelined = false;
        if (failure) {
            throw *failure;
        }
    }
    bool pipelined() const { return m_pipelined; }

    // libpq has copied the values into its output buffer when the call returns, so the same
    // statement can be reset, bound anew and sent again before its first outcome is read. A
    // non-empty `text` is sent as SQL in place of the prepared `name`.
    void send(const std::string& name, int count, const char* const* values, const int* lengths,
        const int* formats, const std::string& text = {})
    {
        const int sent = text.empty()
            ? PQsendQueryPrepared(m_conn, name.c_str(), count, values, lengths, formats, binaryFormat)
            : PQsendQueryParams(m_conn, text.c_str(), count, nullptr, values, lengths, formats, binaryFormat);
        if (sent != 1) {
            throw DatabaseError("PostgreSQL: " + trimmedMessage(PQerrorMessage(m_conn)), 0);
        }
        ++m_queued;
        if (m_queued >= maxQueued) {
            sync(false);
        }
    }

    // Marks a sync point and reads the outcome of every statement sent since the last one, in order; the
    // first failure is thrown once all are read. With `keepLast`, the last statement's result is given to
    // the caller.
    PGresult* sync(bool keepLast)
    {
        if (PQpipelineSync(m_conn) != 1) {
            throw DatabaseError("PostgreSQL: " + trimmedMessage(PQerrorMessage(m_conn)), 0);
        }
        // Set to zero before the reading, so that a failure thrown below does not leave statements
        // counted whose results are already consumed.
        const int queued = std::exchange(m_queued, 0);
        std::optional<DatabaseError> failure;
        PGresult* kept = nullptr;
        for (int i = 0; i < queued; ++i) {
            PGresult* result = PQgetResult(m_conn);
            const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
            if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
                const char* tuples = PQcmdTuples(result);
                // Each success overwrites the count, so the last one stays. The text is "3" after
                // an UPDATE of three rows and empty for commands without a count, which gives 0.
                m_changes = tuples != nullptr && *tuples != '\0' ? std::atoi(tuples) : 0;
                if (keepLast && i + 1 == queued) {
                    kept = result;
                    // Ownership passes to `kept`; PQclear below then gets a null, which it
                    // ignores.
                    result = nullptr;
                }
            } else if (!failure && status != PGRES_PIPELINE_ABORTED) {
                const char* state
                    = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
                failure = DatabaseError("PostgreSQL: "
                        + trimmedMessage(
                            result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(m_conn)),
                    0, state != nullptr ? state : "");
            }
            PQclear(result);
            // Each statement's results end with a null.
            while (PGresult* rest = PQgetResult(m_conn)) {
                PQclear(rest);
            }
        }
        // The sync point itself.
        for (PGresult* result = PQgetResult(m_conn); result != nullptr; result = PQgetResult(m_conn)) {
            // No null follows a sync point's result, so the loop has to stop at it by itself; a
            // null ends it too, as when the connection is lost.
            const bool syncPoint = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
            PQclear(result);
            if (syncPoint) {
                break;
            }
        }
        if (failure) {
            PQclear(kept);
            throw *failure;
        }
        if (keepLast && kept == nullptr) {
            throw DatabaseError("PostgreSQL: no result", 0);
        }
        return kept;
    }
    // In a pipeline the lock request is queued like any other statement. The order still holds,
    // because the server works through the statements in sequence: those sent after it do not
    // start until the lock is granted. The lock goes with the end of the transaction.
    void lock(std::string_view scope) override
    {
        Statement statement = prepare("SELECT pg_advisory_xact_lock(?)");
        statement.bind(1, lockKey(scope)).run();
    }
    // The answer is needed at once, so this reads the row instead of queueing. The server's
    // boolean arrives as 1 or 0 through integer().
    bool tryLock(std::string_view scope) override
    {
        Statement statement = prepare("SELECT pg_try_advisory_xact_lock(?)");
        statement.bind(1, lockKey(scope));
        return statement.step() && statement.integer(0) != 0;
    }
    void beginRead() override { exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); }
    // A failure here takes nothing from the reader, whose rows are already read. A transaction
    // still open is rolled back by reusable() when the connection goes back to the pool.
    void endRead() override
    {
        try {
            exec("COMMIT");
        } catch (const DatabaseError&) {
        }
    }

    // Whether the connection can serve the next user: open, and not inside a transaction.
    bool reusable()
    {
        if (PQstatus(m_conn) != CONNECTION_OK) {
            return false;
        }
        if (m_pipelined) {
            try {
                endPipeline();
            } catch (const DatabaseError&) {
                m_pipelined = false;
            }
        }
        if (PQtransactionStatus(m_conn) != PQTRANS_IDLE) {
            try {
                exec("ROLLBACK");
            } catch (const DatabaseError&) {
                return false;
            }
        }
        return PQtransactionStatus(m_conn) == PQTRANS_IDLE;
    }

    // Runs one statement and waits for its outcome. The caller owns the result and must free it
    // with PQclear; on failure check() has already freed it and thrown.
    PGresult* run(const std::string& name, int count, const char* const* values, const int* lengths,
        const int* formats, const std::string& text = {})
    {
        PGresult* result = text.empty()
            ? PQexecPrepared(m_conn, name.c_str(), count, values, lengths, formats, binaryFormat)
            : PQexecParams(m_conn, text.c_str(), count, nullptr, values, lengths, formats, binaryFormat);
        check(result);
        const char* tuples = PQcmdTuples(result);
        m_changes = tuples != nullptr && *tuples != '\0' ? std::atoi(tuples) : 0;
        return result;
    }

    // Throws (and frees the result) unless it is a success.
    void check(PGresult* result) const
    {
        const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            return;
        }
        const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        std::string message
            = trimmedMessage(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(m_conn));
        // Copied before PQclear, because `state` points into the result. Callers can tell kinds of
        // failure apart by this SQLSTATE code, such as 23505 for a unique violation.
        const std::string code = state != nullptr ? state : "";
        PQclear(result);
        if (message.empty()) {
            message = trimmedMessage(PQerrorMessage(m_conn));
        }
        throw DatabaseError("PostgreSQL: " + message, 0, code);
    }

protected:
    // The same SQL gives the same object while the connection lives, so its parameters and rows
    // are shared by everyone who prepares that text here: finish with one use before the next
    // begins.
    StatementImpl& prepareImpl(const char* sql) override
    {
        auto found = m_statements.find(sql);
        if (found != m_statements.end()) {
            return *found->second;
        }
        // Prepared once per connection: outside the pipeline, which resumes after it.
        const bool pipelined = m_pipelined;
        if (pipelined) {
            endPipeline();
        }
        // Statements are never removed from the map, so its size gives an unused name: s1, s2 and
        // so on. Prepared statements belong to the session and outlive a rollback.
        const std::string name = "s" + std::to_string(m_statements.size() + 1);
        const std::string text = postgresParameters(sql);
        PGresult* prepared = PQprepare(m_conn, name.c_str(), text.c_str(), 0, nullptr);
        check(prepared);
        PQclear(prepared);
        // The server reports how many parameters it found, which sizes the value arrays. Their
        // types were left to it as well (the 0 and nullptr above).
        PGresult* described = PQdescribePrepared(m_conn, name.c_str());
        check(described);
        const int parameters = PQnparams(described);
        PQclear(described);
        found = m_statements.emplace(sql, std::make_unique<PgStatement>(*this, name, parameters)).first;
        if (pipelined) {
            beginPipeline();
        }
        return *found->second;
    }

    // Nothing is prepared on the server, so an open pipeline goes on undisturbed. The text is kept
    // with the statement and sent whole each time.
    StatementImpl& prepareReplannedImpl(const char* sql) override
    {
        auto found = m_replanned.find(sql);
        if (found == m_replanned.end()) {
            std::string text = postgresParameters(sql);
            int parameters = 0;
            for (auto at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
                // The highest number is the count, since a parameter may occur more than once:
                // `$1`, `$2` and `$1` again need two values. atoi stops at the first character
                // that is not a digit, as in `$1::text`.
                parameters = std::max(parameters, std::atoi(text.c_str() + at + 1));
            }
            found = m_replanned
                        .emplace(sql,
                            std::make_unique<PgStatement>(*this, std::string(), parameters, std::move(text)))
                        .first;
        }
        return *found->second;
    }

private:
    // libpq ends its messages with a newline; inner line breaks stay.
    static std::string trimmedMessage(std::string message)
    {
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        return message;
    }

    PGconn* m_conn = nullptr;
    mutable int m_changes = 0;
    bool m_pipelined = false;
    // Statements sent since the last sync point, which is the number of outcomes sync() has to
    // read.
    int m_queued = 0;
    std::unordered_map<std::string, std::unique_ptr<PgStatement>> m_statements;
    std::unordered_map<std::string, std::unique_ptr<PgStatement>> m_replanned;

    friend class PgStatement;
};

bool PgStatement::step()
{
    if (m_result == nullptr && m_connection.pipelined()) {
        m_connection.send(m_name, static_cast<int>(m_values.size()), m_values.data(), m_lengths.data(),
            m_formats.data(), m_text);
        m_result = m_connection.sync(true);
        m_rows = PQntuples(m_result);
        m_row = -1;
    }
    if (m_result == nullptr) {
        m_result = m_connection.run(m_name, static_cast<int>(m_values.size()), m_values.data(),
            m_lengths.data(), m_formats.data(), m_text);
        m_rows = PQntuples(m_result);
        m_row = -1;
    }
    // After the last row the result is kept, so further calls return false and do not run the
    // statement again. A command without rows has m_rows 0 and returns false at once.
    if (m_row + 1 < m_rows) {
        ++m_row;
        return true;
    }
    return false;
}

void PgStatement::run()
{
    if (m_connection.pipelined() && m_result == nullptr) {
        // Sent on; its outcome is read with the next sync point.
        m_connection.send(m_name, static_cast<int>(m_values.size()), m_values.data(), m_lengths.data(),
            m_formats.data(), m_text);
        return;
    }
    // Outside a pipeline the first step() runs the statement and throws if it fails; the rest
    // passes over any rows.
    while (step()) { }
}

std::int64_t PgStatement::integer(int column) const
{
    const char* value = PQgetvalue(m_result, m_row, column);
    const int length = PQgetlength(m_result, m_row, column);
    switch (PQftype(m_result, column)) {
    case boolOid:
        return length > 0 && value[0] != 0 ? 1 : 0;
    case int8Oid:
    case int4Oid:
    case int2Oid: {
        const std::uint64_t raw = bigEndian(value, length);
        const int bits = length * 8;
        // Narrow integers need their sign carried into the upper bits. An int2 of -2 comes as FF
        // FE, raw 65534 with bits 16; its top bit is set, so the ones above bit 15 are filled in
        // and the result is -2. With 64 bits the value is complete, and a shift by 64 would be
        // undefined.
        if (bits < 64 && (raw >> (bits - 1)) != 0) {
            return static_cast<std::int64_t>(raw | (~std::uint64_t(0) << bits));
        }
        return static_cast<std::int64_t>(raw);
    }
    case float8Oid:
    case float4Oid:
        // Drops the fraction: 2.9 gives 2. real() calls back into integer() just for the integer
        // and boolean types, so the two cannot loop.
        return static_cast<std::int64_t>(real(column));
    // A text column's binary form is its characters, so leading digits are parsed: "12ab" gives
    // 12. Text without a leading number, or with one too large, leaves 0.
    default: {
        std::int64_t parsed = 0;
        std::from_chars(value, value + length, parsed);
        return parsed;
    }
    }
}

double PgStatement::real(int column) const
{
    const char* value = PQgetvalue(m_result, m_row, column);
    const int length = PQgetlength(m_result, m_row, column);
    switch (PQftype(m_result, column)) {
    case float8Oid: {
        const std::uint64_t raw = bigEndian(value, 8);
        double result = 0;
        // The bytes are the IEEE 754 pattern, now in the machine's own order. Copying the bits
        // keeps the value, where a conversion from the integer would not: 3F F0 and six zero bytes
        // are 1.0.
        std::memcpy(&result, &raw, sizeof result);
        return result;
    }
    case float4Oid: {
        const auto raw = static_cast<std::uint32_t>(bigEndian(value, 4));
        float result = 0;
        std::memcpy(&result, &raw, sizeof result);
        return result;
    }
    case int8Oid:
    case int4Oid:
    case int2Oid:
    case boolOid:
        return static_cast<double>(integer(column));
    default: {
        double parsed = 0;
        std::from_chars(value, value + length, parsed);
        return parsed;
    }
    }
}

// Integers become decimal digits and booleans "1" or "0", as their binary form is not readable
// text; a text column's bytes already are the text.
std::string PgStatement::text(int column) const
{
    switch (PQftype(m_result, column)) {
    case int8Oid:
    case int4Oid:
    case int2Oid:
    case boolOid:
        return std::to_string(integer(column));
    case byteaOid:
    default:
        return blob(column);
    }
}

// The pool. Connections are opened on demand up to m_max and kept when they come back; callers
// beyond that wait in take() without a time limit until one is returned or a place becomes free.
class PgDatabase final : public Database {
public:
    PgDatabase(std::string url, int maxConnections)
        : m_url(std::move(url)),
          m_max(std::max(2, maxConnections))
    {
        // The first connection proves the settings at start, and stays.
        m_idle.push_back(std::make_unique<PgConnection>(m_url));
        m_open = 1;
    }

    Dialect dialect() const override { return Dialect::postgresql; }
    Lease acquire() override { return Lease(*this, take()); }

protected:
    // A write transaction that owns its connection until it ends. Destroying it without a
    // completed commit() undoes the work.
    class Scope final : public WriteScope {
    public:
        Scope(PgDatabase& database, std::unique_ptr<PgConnection> connection)
            : m_database(database),
              m_connection(std::move(connection))
        {
            m_connection->exec("BEGIN");
            m_connection->beginPipeline();
        }
        ~Scope() override
        {
            // Also true when commit() threw, as m_done is set last. Nothing may escape from here,
            // since an exception leaving a destructor ends the program.
            if (!m_done) {
                try {
                    // What was sent ahead is read (its failures no longer matter), then undone.
                    try {
                        m_connection->endPipeline();
                    } catch (const DatabaseError&) {
                    }
                    m_connection->exec("ROLLBACK");
                } catch (const DatabaseError&) {
                    // The connection broke; giveBack drops it.
                }
            }
            m_database.giveBack(std::move(m_connection));
        }
        Connection& connection() override { return *m_connection; }
        // PostgreSQL answers a COMMIT in a failed transaction with a rollback and reports no
        // error. A failure still unread in the pipeline must therefore be thrown by endPipeline;
        // m_done then stays false and the destructor rolls back.
        void commit() override
        {
            // Every statement sent ahead must have succeeded before the transaction commits.
            m_connection->endPipeline();
            m_connection->exec("COMMIT");
            m_done = true;
        }

    private:
        PgDatabase& m_database;
        std::unique_ptr<PgConnection> m_connection;
        bool m_done = false;
    };

    std::unique_ptr<WriteScope> beginWrite() override
    {
        std::unique_ptr<Connection> connection = take();
        return std::make_unique<Scope>(
            *this, std::unique_ptr<PgConnection>(static_cast<PgConnection*>(connection.release())));
    }

    // reusable() may talk to the server, so it runs before the mutex is taken and other threads
    // are not held up by it.
    void giveBack(std::unique_ptr<Connection> connection) override
    {
        auto* pg = static_cast<PgConnection*>(connection.get());
        const bool keep = pg->reusable();
        {
            const std::lock_guard lock(m_mutex);
            if (keep) {
                m_idle.push_back(std::move(connection));
            } else {
                --m_open;
            }
        }
        if (!keep) {
            connection.reset();
        }
        // Sent in both cases, since a waiter can use either an idle connection or the place of a
        // dropped one.
        m_available.notify_one();
    }

private:
    std::unique_ptr<Connection> take()
    {
        std::unique_lock lock(m_mutex);
        m_available.wait(lock, [this] { return !m_idle.empty() || m_open < m_max; });
        if (!m_idle.empty()) {
            // The connection returned last is used first, so under light load the same few serve
            // and their prepared statements are found again.
            std::unique_ptr<Connection> connection = std::move(m_idle.back());
            m_idle.pop_back();
            return connection;
        }
        // The place is reserved before the mutex is released: connecting can take seconds, and
        // meanwhile other threads must neither be blocked nor open more than m_max allows.
        ++m_open;
        lock.unlock();
        try {
            return std::make_unique<PgConnection>(m_url);
        } catch (...) {
            {
                const std::lock_guard again(m_mutex);
                // Gives the reserved place back and wakes a waiter, which may try to connect
                // itself. Otherwise each failed attempt would shrink the pool for good.
                --m_open;
            }
            m_available.notify_one();
            throw;
        }
    }

    std::string m_url;
    int m_max;
    std::mutex m_mutex;
    std::condition_variable m_available;
    std::vector<std::unique_ptr<Connection>> m_idle;
    // Counts idle connections, those lent out and those being opened.
    int m_open = 0;
};

}  // namespace

// `a = ? AND b = ?` becomes `a = $1 AND b = $2`, and `?2` becomes `$2`. Outside quotes a question
// mark is taken as a parameter wherever it stands, so PostgreSQL's operators spelled with one
// cannot be used in this SQL.
std::string postgresParameters(const char* sql)
{
    std::string text;
    int next = 0;
    char quote = 0;
    for (const char* c = sql; *c != '\0'; ++c) {
        if (quote != 0) {
            text += *c;
            // A doubled quote inside a literal needs no case of its own: in 'it''s' the second
            // quote closes the text and the third opens it again, with nothing in between.
            if (*c == quote) {
                quote = 0;
            }
            continue;
        }
        if (*c == '\'' || *c == '"') {
            quote = *c;
            text += *c;
            continue;
        }
        if (*c != '?') {
            text += *c;
            continue;
        }
        const char* digits = c + 1;
        while (*digits >= '0' && *digits <= '9') {
            ++digits;
        }
        if (digits == c + 1) {
            text += "$" + std::to_string(++next);
        } else {
            text += "$";
            text.append(c + 1, digits);
            // Steps onto the last digit, as the loop's ++c then moves to the character after the
            // number.
            c = digits - 1;
        }
    }
    return text;
}

void PostgresArray::separate()
{
    if (m_count++ > 0) {
        m_text += ',';
    }
}

// The quotes also keep the text NULL apart from a missing element, which addNull() writes without
// them.
void PostgresArray::add(std::string_view text)
{
    separate();
    m_text += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            m_text += '\\';
        }
        m_text += c;
    }
    m_text += '"';
}

void PostgresArray::add(std::int64_t value)
{
    // Digits and a minus sign mean nothing special in an array literal, so numbers go without
    // quotes.
    separate();
    m_text += std::to_string(value);
}

void PostgresArray::addNull()
{
    separate();
    m_text += "NULL";
}

// With nothing added the result is {}, a valid empty array. The opening brace is put back because
// the text was moved out.
std::string PostgresArray::take()
{
    std::string text = std::move(m_text);
    text += '}';
    m_text = "{";
    m_count = 0;
    return text;
}

std::string redactedDatabaseUrl(const std::string& url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        return url;
    }
    const auto authorityEnd = url.find_first_of("/?#", scheme + 3);
    // Takes the last @ of the authority part, so a password that contains one is masked whole:
    // u:p@ss@h becomes u:***@h. An @ later in the path or query is not looked at.
    const auto at = url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
    if (at == std::string::npos || at < scheme) {
        return url;
    }
    const auto colon = url.find(':', scheme + 3);
    // A colon after the @ belongs to the port, as in u@h:5432, so there is no password and the URL
    // stays as it is.
    if (colon == std::string::npos || colon > at) {
        return url;
    }
    return url.substr(0, colon) + ":***" + url.substr(at);
}

std::unique_ptr<Database> openPostgresDatabase(const std::string& url, int maxConnections)
{
    return std::make_unique<PgDatabase>(url, maxConnections);
}

}  // namespace corvan::service
