#include "blob_upload.h"

#include "crypto.h"
#include "worker_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvan::service {

namespace {

constexpr std::size_t pieceSize = 256 * 1024;
constexpr std::size_t firstPieceSize = 16 * 1024;
// Four pieces of 256 KiB hold an upload to 1 MiB of buffers.
constexpr std::size_t pieceCount = 4;
// 8 MiB is 32 full pieces.
constexpr std::int64_t writebackStep = 8 * 1024 * 1024;

}  // namespace

BlobUpload::BlobUpload(std::filesystem::path tempFile, int fd, WorkerPool& files)
    : m_tempFile(std::move(tempFile)),
      m_fd(fd),
      m_files(files),
      m_hash(std::make_unique<Sha256Stream>())
{
    m_pieces.reserve(pieceCount);
}

BlobUpload::~BlobUpload()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (!m_placed) {
        ::unlink(m_tempFile.c_str());
    }
}

std::span<char> BlobUpload::room(std::function<void()> resume)
{
    std::unique_lock lock(m_mutex);
    if (m_current == noPiece) {
        if (!m_free.empty()) {
            m_current = m_free.front();
            m_free.pop_front();
        } else if (m_pieces.size() < pieceCount) {
            m_pieces.push_back(Piece {std::vector<char>(m_pieces.empty() ? firstPieceSize : pieceSize), 0});
            m_current = m_pieces.size() - 1;
        } else {
            m_resume = std::move(resume);
            return {};
        }
        m_pieces[m_current].used = 0;
    }
    Piece& piece = m_pieces[m_current];
    return std::span<char>(piece.bytes.data() + piece.used, piece.bytes.size() - piece.used);
}

bool BlobUpload::received(std::size_t count)
{
    std::size_t full = noPiece;
    {
        const std::lock_guard lock(m_mutex);
        if (m_failed) {
            return false;
        }
        Piece& piece = m_pieces[m_current];
        piece.used += count;
        m_size += static_cast<std::int64_t>(count);
        if (piece.used == piece.bytes.size()) {
            if (piece.bytes.size() < pieceSize) {
                // The first piece grows with a client that keeps sending.
                piece.bytes.resize(std::min(pieceSize, piece.bytes.size() * 4));
            } else {
                full = m_current;
                m_current = noPiece;
            }
        }
    }
    if (full != noPiece) {
        handOff(full);
    }
    return true;
}

bool BlobUpload::write(const char* data, std::size_t length)
{
    while (length > 0) {
        std::span<char> target = room([] {});
        while (target.empty()) {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_free.empty() || m_failed; });
            if (m_failed) {
                return false;
            }
            lock.unlock();
            target = room([] {});
        }
        const std::size_t take = std::min(length, target.size());
        std::memcpy(target.data(), data, take);
        data += take;
        length -= take;
        if (!received(take)) {
            return false;
        }
    }
    return true;
}

void BlobUpload::handOff(std::size_t index)
{
    bool startWrites = false;
    bool startHashes = false;
    {
        const std::lock_guard lock(m_mutex);
        m_pieces[index].pending = 2;
        m_toWrite.push_back(index);
        m_toHash.push_back(index);
        startWrites = !m_writing;
        startHashes = !m_hashing;
        m_writing = true;
        m_hashing = true;
    }
    if (startWrites) {
        m_files.post([self = shared_from_this()] { self->drainWrites(); });
    }
    if (startHashes) {
        m_files.post([self = shared_from_this()] { self->drainHashes(); });
    }
}

// Writes the queued pieces in order; one such drain per upload runs at a time.
void BlobUpload::drainWrites()
{
    for (;;) {
        std::size_t index = noPiece;
        bool failed = false;
        {
            const std::lock_guard lock(m_mutex);
            if (m_toWrite.empty()) {
                m_writing = false;
                m_changed.notify_all();
                return;
            }
            index = m_toWrite.front();
            m_toWrite.pop_front();
            failed = m_failed;
        }
        const Piece& piece = m_pieces[index];
        pieceDone(index, !failed && writeOut(piece.bytes.data(), piece.used));
    }
}

// Hashes the queued pieces in order; one such drain per upload runs at a time.
void BlobUpload::drainHashes()
{
    for (;;) {
        std::size_t index = noPiece;
        {
            const std::lock_guard lock(m_mutex);
            if (m_toHash.empty()) {
                m_hashing = false;
                m_changed.notify_all();
                return;
            }
            index = m_toHash.front();
            m_toHash.pop_front();
        }
        const Piece& piece = m_pieces[index];
        m_hash->update(piece.bytes.data(), piece.used);
        pieceDone(index, true);
    }
}

void BlobUpload::pieceDone(std::size_t index, bool ok)
{
    std::function<void()> resume;
    {
        const std::lock_guard lock(m_mutex);
        m_failed = m_failed || !ok;
        Piece& piece = m_pieces[index];
        if (--piece.pending > 0) {
            return;
        }
        piece.used = 0;
        m_free.push_back(index);
        resume.swap(m_resume);
    }
    m_changed.notify_all();
    if (resume) {
        resume();
    }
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

std::optional<std::string> BlobUpload::finish()
{
    std::size_t last = noPiece;
    {
        const std::lock_guard lock(m_mutex);
        if (m_current != noPiece && m_pieces[m_current].used > 0) {
            last = m_current;
            m_current = noPiece;
        }
    }
    if (last != noPiece) {
        handOff(last);
    }
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(
            lock, [this] { return !m_writing && !m_hashing && m_toWrite.empty() && m_toHash.empty(); });
        if (m_failed) {
            return std::nullopt;
        }
    }
    if (::fsync(m_fd) != 0) {
        return std::nullopt;
    }
    ::close(m_fd);
    m_fd = -1;
    return m_hash->finishHex();
}

}  // namespace corvan::service
