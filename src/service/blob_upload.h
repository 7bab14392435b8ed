#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvan::service {

class Sha256Stream;

// One upload in progress. Bytes are received into a few fixed pieces, written to an owner-only temporary
// file and hashed (SHA-256) by a second thread, so receiving, writing and hashing overlap; memory stays at
// the pieces whatever the blob's size. The temporary file is removed unless it was placed.
class BlobUpload {
public:
    BlobUpload(std::filesystem::path tempFile, int fd);
    ~BlobUpload();
    BlobUpload(const BlobUpload&) = delete;
    BlobUpload& operator=(const BlobUpload&) = delete;

    // Room at the end of the current piece: receive into it, then report what arrived with `advance`.
    char* space(std::size_t& available);
    bool advance(std::size_t count);
    // Copies bytes in (space + advance for data that is already in memory).
    bool write(const char* data, std::size_t length);
    std::int64_t size() const { return m_size; }

    // Writes what is left, syncs the file to disk and gives the SHA-256 of all bytes as hex; nothing when
    // writing failed.
    std::optional<std::string> finish();
    const std::filesystem::path& tempFile() const { return m_tempFile; }
    // The temporary file has been renamed into place.
    void placed() { m_placed = true; }

private:
    bool handOff();
    bool writeOut(const char* data, std::size_t length);
    void hashPieces();
    void stopHashing();

    struct Piece {
        std::vector<char> bytes;
        std::size_t used = 0;
    };

    std::filesystem::path m_tempFile;
    int m_fd;
    std::int64_t m_size = 0;
    std::int64_t m_written = 0;
    std::int64_t m_writebackStarted = 0;
    bool m_placed = false;

    std::vector<Piece> m_pieces;
    std::size_t m_current = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::size_t> m_free;
    std::deque<std::size_t> m_toHash;
    bool m_closing = false;
    std::unique_ptr<Sha256Stream> m_hash;
    std::thread m_hasher;
};

}  // namespace corvan::service
