/*
 * Takes in an upload piece by piece, writes it to a temporary file and hashes it on a second
 * thread. Piece numbers circulate: the caller fills m_current, handOff writes it and queues it in
 * m_toHash, and hashPieces returns it through m_free. m_mutex guards both queues and m_closing,
 * while a piece's bytes belong to whichever side holds its number. finish flushes the rest and
 * joins the thread before it reads the digest.
 */
#include "blob_upload.h"

#include "crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvan::service {

namespace {

constexpr std::size_t pieceSize = 256 * 1024;
// Four pieces of 256 KiB hold an upload to 1 MiB of buffers.
constexpr std::size_t pieceCount = 4;
// 8 MiB is 32 full pieces.
constexpr std::int64_t writebackStep = 8 * 1024 * 1024;

}  // namespace

BlobUpload::BlobUpload(std::filesystem::path tempFile, int fd)
    : m_tempFile(std::move(tempFile)),
      m_fd(fd),
      m_pieces(pieceCount),
      m_hash(std::make_unique<Sha256Stream>())
{
    for (std::size_t i = 0; i < pieceCount; ++i) {
        m_pieces[i].bytes.resize(pieceSize);
        // Piece 0 is already the current one, so only 1 to 3 start as free.
        if (i > 0) {
            m_free.push_back(i);
        }
    }
    // Started last, because the thread uses the pieces, queues and hash at once.
    m_hasher = std::thread([this] { hashPieces(); });
}

BlobUpload::~BlobUpload()
{
    // The thread must be joined before the members it uses are destroyed.
    stopHashing();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (!m_placed) {
        ::unlink(m_tempFile.c_str());
    }
}

char* BlobUpload::space(std::size_t& available)
{
    Piece& piece = m_pieces[m_current];
    available = piece.bytes.size() - piece.used;
    return piece.bytes.data() + piece.used;
}

// Hands a full piece off at once, so after success space has room again. After false, give the
// upload up: the piece stays current and another hand-off would write it from its start again.
bool BlobUpload::advance(std::size_t count)
{
    Piece& piece = m_pieces[m_current];
    piece.used += count;
    m_size += static_cast<std::int64_t>(count);
    return piece.used < piece.bytes.size() || handOff();
}

bool BlobUpload::write(const char* data, std::size_t length)
{
    while (length > 0) {
        std::size_t available = 0;
        char* target = space(available);
        const std::size_t take = std::min(length, available);
        std::memcpy(target, data, take);
        data += take;
        length -= take;
        if (!advance(take)) {
            return false;
        }
    }
    return true;
}

// The current piece goes to the file, then to the hashing thread; the next free piece becomes current.
bool BlobUpload::handOff()
{
    Piece& piece = m_pieces[m_current];
    if (!writeOut(piece.bytes.data(), piece.used)) {
        return false;
    }
    std::unique_lock lock(m_mutex);
    m_toHash.push_back(m_current);
    m_changed.notify_all();
    // Waits while the hashing lags behind, which slows the caller instead of using more memory.
    m_changed.wait(lock, [this] { return !m_free.empty(); });
    m_current = m_free.front();
    m_free.pop_front();
    m_pieces[m_current].used = 0;
    return true;
}

bool BlobUpload::writeOut(const char* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = ::write(m_fd, data + done, length - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    m_written += static_cast<std::int64_t>(length);
    // Start writing back to disk while the rest arrives, so the final sync has little left to wait for.
    if (m_written - m_writebackStarted >= writebackStep) {
        ::sync_file_range(m_fd, m_writebackStarted, m_written - m_writebackStarted, SYNC_FILE_RANGE_WRITE);
        // Only a head start whose result is ignored; the fsync in finish is what makes the data
        // durable.
        m_writebackStarted = m_written;
    }
    return true;
}

void BlobUpload::hashPieces()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_toHash.empty() || m_closing; });
        // Reached with an empty queue only when closing, so pieces still queued are hashed first.
        if (m_toHash.empty()) {
            return;
        }
        const std::size_t index = m_toHash.front();
        m_toHash.pop_front();
        // Unlocked while hashing, so the caller can go on. A single thread taking pieces from the
        // front keeps the bytes in order, which the digest depends on.
        lock.unlock();
        m_hash->update(m_pieces[index].bytes.data(), m_pieces[index].used);
        lock.lock();
        m_free.push_back(index);
        m_changed.notify_all();
    }
}

void BlobUpload::stopHashing()
{
    if (!m_hasher.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_all();
    m_hasher.join();
}

std::optional<std::string> BlobUpload::finish()
{
    // Of 600 KiB, two full pieces are gone by now and the last 88 KiB leave here. An empty upload
    // skips this and gets the digest of no bytes.
    if (m_pieces[m_current].used > 0 && !handOff()) {
        return std::nullopt;
    }
    // The hashing thread drains the queue before it stops.
    stopHashing();
    if (::fsync(m_fd) != 0) {
        return std::nullopt;
    }
    ::close(m_fd);
    // Keeps the destructor from closing the descriptor a second time.
    m_fd = -1;
    return m_hash->finishHex();
}

}  // namespace corvan::service
