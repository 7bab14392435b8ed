#pragma once

#include "http_server.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvan::service {

class Sha256Stream;
class WorkerPool;

// One upload in progress. Bytes are received into a few pieces (the first grows with what arrives, so a
// trickling client holds little); each full piece is written to an owner-only temporary file and hashed
// (SHA-256) on the file pool, writing and hashing side by side, each in the order of the pieces, while the
// next one fills. When every piece is busy
// the receiver waits (no thread does). Memory stays at the pieces whatever the blob's size. The temporary
// file is removed unless it was placed, also when the upload is cut.
class BlobUpload final : public BodySink, public std::enable_shared_from_this<BlobUpload> {
public:
    BlobUpload(std::filesystem::path tempFile, int fd, WorkerPool& files);
    ~BlobUpload() override;
    BlobUpload(const BlobUpload&) = delete;
    BlobUpload& operator=(const BlobUpload&) = delete;

    std::span<char> room(std::function<void()> resume) override;
    bool received(std::size_t count) override;
    // Copies bytes in; for callers that hold the data already. False when writing failed.
    bool write(const char* data, std::size_t length);
    std::int64_t size() const { return m_size; }

    // Blocks until every piece is written and hashed, syncs the file to disk and gives the SHA-256 of all
    // bytes as hex; nothing when writing failed. Call on a worker, once the body is complete.
    std::optional<std::string> finish();
    const std::filesystem::path& tempFile() const { return m_tempFile; }
    // The temporary file has been renamed into place.
    void placed() { m_placed = true; }

private:
    struct Piece {
        std::vector<char> bytes;
        std::size_t used = 0;
        int pending = 0;  // the write and the hash still to do
    };

    void handOff(std::size_t index);
    void drainWrites();
    void drainHashes();
    // One of the two jobs of a piece is done: the piece is free once both are.
    void pieceDone(std::size_t index, bool ok);
    bool writeOut(const char* data, std::size_t length);

    std::filesystem::path m_tempFile;
    int m_fd;
    WorkerPool& m_files;
    std::int64_t m_size = 0;
    std::int64_t m_written = 0;
    std::int64_t m_writebackStarted = 0;
    bool m_placed = false;
    std::unique_ptr<Sha256Stream> m_hash;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Piece> m_pieces;
    static constexpr std::size_t noPiece = static_cast<std::size_t>(-1);
    std::size_t m_current = noPiece;
    std::deque<std::size_t> m_free;
    std::deque<std::size_t> m_toWrite;
    std::deque<std::size_t> m_toHash;
    bool m_writing = false;
    bool m_hashing = false;
    bool m_failed = false;
    std::function<void()> m_resume;
};

}  // namespace corvan::service
