#pragma once

#include "core/async.h"
#include "models/storage_info.h"
#include "models/track.h"
#include "services/sync_retry.h"
#include "state/track_downloads.h"

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace corvan {

class AuthController;
class E2eeController;
class LibraryController;
class SyncApiException;
class VaultRepository;

// Moves one content's encrypted blob from the service into the storage folder: the download into an
// owner-only temporary file, the opening of the blob with the content's key (the plaintext reaches its
// place only after the tag verified) and the choice of the readable path it lands under. Used by the sync
// passes for offered content and, as the TrackDownloads of playback, to fetch a track before it plays.
class ContentDownloads final : public TrackDownloads {
public:
    // Read only when a download needs them, so creating this at start creates nothing else. The
    // composition root creates them before this object and destroys them after it.
    struct Dependencies {
        std::function<AuthController&()> auth;
        std::function<VaultRepository&()> vaults;
        std::function<E2eeController&()> e2ee;
        std::function<LibraryController&()> library;
        // Registers the service's rate limit for the server storage (the sync engine's quota block).
        std::function<void(const SyncApiException&, const QString& vaultId)> registerRateLimit;
    };

    explicit ContentDownloads(Dependencies dependencies);
    ~ContentDownloads() override;

    // The relative path a downloaded content gets: the candidates are the track's own path, the path in the
    // offer's sealed metadata (opened with the track's uid) and the offered path, each sanitised; the
    // first readable audio path wins (see _chooseDownloadRelativePath). Empty when there is none.
    QCoro::Task<QString> _resolveDownloadRelativePath(QString metadataCiphertext, QString metadataNonce,
        QString offeredRelativePath, QString storageRoot, QString trackPath, QString trackUid);

    // Where a content goes in the storage folder: at `relativePath` when nothing is there, or when the
    // file there holds that content already (`present`, read and compared: a file is never taken for a
    // content unseen); else beside it under a free name. An empty path when there is no place.
    struct ContentPlace {
        QString relativePath;
        bool present = false;
    };
    QCoro::Task<ContentPlace> _placeForContent(QString contentId, QString storageRoot, QString relativePath);

    // Downloads the blob at `url` into a temporary file (two attempts), opens it with `contentId` into the
    // storage folder at `relativePath` and removes the temporary file whatever happened. The opened file
    // never replaces one that is there by the time it is placed: it lands beside it under a free name. The
    // relative path it landed at. Throws BlobTransferError for a failed transfer and SyncApiException when
    // the blob does not open ("Unable to decrypt downloaded track.") or holds other content than asked for;
    // nothing is written then.
    QCoro::Task<QString> downloadContent(
        QString contentId, QString url, QString storageRoot, QString relativePath);

    // TrackDownloads: a track of a linked storage whose file is not here, while signed in.
    QCoro::Task<bool> downloadBeforePlay(StorageInfo storage, Track track) override;
    // Asks the service where the track's blob is, brings it into the storage folder under the download
    // path rules, records the file on the track and rescans. True when the file is there afterwards.
    QCoro::Task<bool> _tryDownloadTrack(QString storagePath, Track track, QString vaultId);

private:
    Dependencies m_deps;
    AliveFlag m_alive;
};

}  // namespace corvan
