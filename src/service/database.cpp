/*
 * Passes typed binds and column reads to the engine's statement, and gives statement and
 * connection back when their borrowers are destroyed. Binds return the statement, so calls can be
 * chained; the optional overloads turn an empty value into a NULL. A separate function maps a lock
 * scope to a 64-bit key.
 */
#include "database.h"

#include "crypto.h"

namespace corvan::service {

Statement::~Statement()
{
    // Null after a move: only the final holder resets, so a statement handed on keeps its
    // bindings.
    if (m_statement != nullptr) {
        m_statement->reset();
    }
}

Statement& Statement::bind(int index, std::int64_t value)
{
    m_statement->bindInteger(index, value);
    return *this;
}

Statement& Statement::bind(int index, double value)
{
    m_statement->bindReal(index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text)
{
    // Copied, because the text may be a temporary that is gone before the statement runs.
    m_statement->bindText(index, text, true);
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

Statement& Statement::bind(int index, const std::optional<std::string_view>& text)
{
    // A view's text is kept by its owner while the statement runs: no copy.
    return text ? bindUnowned(index, *text) : bindNull(index);
}

Statement& Statement::bindUnowned(int index, std::string_view text)
{
    m_statement->bindText(index, text, false);
    return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes)
{
    m_statement->bindBlob(index, bytes);
    return *this;
}

Statement& Statement::bindNull(int index)
{
    m_statement->bindNull(index);
    return *this;
}

std::string Statement::text(int column) const
{
    // NULL and an empty text look the same here; optionalText() tells them apart.
    return m_statement->isNull(column) ? std::string() : m_statement->text(column);
}

std::optional<std::string> Statement::optionalText(int column) const
{
    if (isNull(column)) {
        return std::nullopt;
    }
    return m_statement->text(column);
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
    return m_statement->isNull(column) ? std::string() : m_statement->blob(column);
}

Database::Lease::~Lease()
{
    // A moved-from lease still has its database pointer but no connection, so nothing is given
    // back twice.
    if (m_connection) {
        m_database->giveBack(std::move(m_connection));
    }
}

std::int64_t lockKey(std::string_view scope)
{
    const std::string digest = sha256(scope);
    std::uint64_t key = 0;
    for (int i = 0; i < 8; ++i) {
        // The first character ends up in the top 8 bits: 01 02 .. 08 gives 0x0102030405060708.
        // Without the unsigned cast, a character above 0x7f would be sign-extended and overwrite
        // the bits gathered before it.
        key = (key << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
    }
    // The bits are kept as they are, so the key can be negative.
    return static_cast<std::int64_t>(key);
}

}  // namespace corvan::service
