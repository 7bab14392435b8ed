// Remote events of the server storage, opened and applied to the library.
#include "state/sync_controller.h"

#include "core/log.h"
#include "core/time.h"
#include "services/sync_api_exception.h"
#include "services/sync_json.h"
#include "services/vault_repository.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"

#include <QElapsedTimer>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Applying a page of events yields to the event loop after this long, so the window keeps painting.
constexpr qint64 kSliceMs = 4;

const QString kSealedNamePrefix = u"enc:v1:"_s;

// A payload member read as text: missing or null is empty; any other kind is a malformed event.
QString payloadText(const Json& payload, const char* key)
{
    const Json& value = jsonMember(payload, key);
    if (value.is_null()) {
        return {};
    }
    if (!value.is_string()) {
        throw std::invalid_argument(std::string("member ") + key + " is not text");
    }
    return fromStd(value.get<std::string>());
}

bool isSealedTrackUpsert(const VaultEvent& event)
{
    if (event.type != u"track_upsert"_s) {
        return false;
    }
    const std::optional<QString> ciphertext = jsonString(event.payload, "metadata_ciphertext");
    const std::optional<QString> nonce = jsonString(event.payload, "metadata_nonce");
    return (ciphertext && !ciphertext->trimmed().isEmpty()) || (nonce && !nonce->trimmed().isEmpty());
}

bool isSealedPlaylistName(const VaultEvent& event)
{
    if (event.type != u"playlist_upsert"_s) {
        return false;
    }
    const std::optional<QString> name = jsonString(event.payload, "name");
    return name && name->startsWith(kSealedNamePrefix)
        && !jsonString(event.payload, "playlist_uid").value_or(QString()).isEmpty();
}

QList<SealedSample> sealedSamplesOf(const QList<VaultEvent>& events)
{
    QList<SealedSample> samples;
    for (const VaultEvent& event : events) {
        if (isSealedTrackUpsert(event)) {
            SealedSample sample;
            sample.ownerUid = jsonString(event.payload, "track_uid").value_or(QString()).trimmed();
            sample.ciphertext
                = jsonString(event.payload, "metadata_ciphertext").value_or(QString()).trimmed();
            sample.nonce = jsonString(event.payload, "metadata_nonce").value_or(QString()).trimmed();
            samples.append(sample);
        } else if (isSealedPlaylistName(event)) {
            SealedSample sample;
            sample.ownerUid = jsonString(event.payload, "playlist_uid").value_or(QString());
            sample.ciphertext = jsonString(event.payload, "name").value_or(QString());
            sample.isPlaylistName = true;
            samples.append(sample);
        }
    }
    return samples;
}

// Reading a feed for its first sealed items gives up after this many pages (250,000 events), and after
// far fewer while a password is being typed.
constexpr int kMaxProbePages = 500;
constexpr int kMaxProbePagesWhileTyping = 4;
// A password typed on the settings screen is checked against at most this many server storages.
constexpr int kMaxProbedVaults = 8;

}  // namespace

const QString SyncController::undecryptableMetadataMessage
    = u"Unable to decrypt synced metadata. Check master password on this device."_s;

QCoro::Task<std::optional<Json>> SyncController::_decodeTrackUpsertPayload(Json payload)
{
    const auto alive = m_alive.token();
    const QString ciphertext = jsonString(payload, "metadata_ciphertext").value_or(QString()).trimmed();
    const QString nonce = jsonString(payload, "metadata_nonce").value_or(QString()).trimmed();
    if (ciphertext.isEmpty() && nonce.isEmpty()) {
        co_return payload;
    }
    const QString uid = jsonString(payload, "track_uid").value_or(QString()).trimmed();
    if (ciphertext.isEmpty() || nonce.isEmpty() || uid.isEmpty()) {
        co_return std::nullopt;
    }
    E2eeController& e2ee = m_deps.e2ee();
    const std::optional<E2eeMetadataPlain> plain = co_await e2ee.decryptTrackMetadata(ciphertext, nonce, uid);
    if (!*alive || !plain) {
        co_return std::nullopt;
    }
    Json decoded = payload;
    decoded["relative_path"] = toStd(plain->relativePath);
    decoded["title"] = toStd(plain->title);
    decoded["artist"] = plain->artist ? Json(toStd(*plain->artist)) : Json(nullptr);
    if (!plain->format.isEmpty()) {
        decoded["format"] = toStd(plain->format);
    }
    if (plain->durationMs) {
        decoded["duration_ms"] = *plain->durationMs;
    }
    co_return decoded;
}

QCoro::Task<QString> SyncController::_decodePlaylistNameIfNeeded(QString name, QString playlistUid)
{
    const auto alive = m_alive.token();
    if (!name.startsWith(kSealedNamePrefix)) {
        co_return name;
    }
    if (playlistUid.isEmpty()) {
        co_return u"Playlist"_s;
    }
    E2eeController& e2ee = m_deps.e2ee();
    const std::optional<QString> plain = co_await e2ee.decryptPlaylistName(playlistUid, name);
    if (!*alive || !plain || plain->trimmed().isEmpty()) {
        co_return u"Playlist"_s;
    }
    co_return *plain;
}

QString SyncController::_unreadableItemsNotice(int count)
{
    return u"Skipped %1 synced items sealed with a different master password."_s.arg(count);
}

QCoro::Task<AppliedEvents> SyncController::_applyEvents(QList<VaultEvent> events)
{
    AppliedEvents applied;
    LibraryController& library = m_deps.library();
    const std::optional<StorageInfo> open = library.state().storage;
    if (events.isEmpty() || !open) {
        co_return applied;
    }
    _requireStorageFolder();
    const SyncRunScope scope = _scopeFor(*open);
    const QString vaultId = open->linkedVaultId.value_or(QString());
    // Opened first, all of them: while the keys are not confirmed for this server storage and not one sealed
    // item of the page opens, the keys are taken not to be the account's (a wrong master password here).
    // Applying would then drop those tracks and rename those playlists to "Playlist", and moving the cursor
    // on would lose them until they change again; so nothing from the first sealed event on is applied and
    // the caller keeps the cursor before it. Items that do not open otherwise (damaged, or sealed by a device
    // with another password) are passed over one by one.
    QList<std::optional<Json>> decodedTracks(events.size());
    QList<QString> playlistNames(events.size());
    QList<bool> unopened(events.size(), false);
    int sealed = 0;
    int opened = 0;
    std::optional<qsizetype> firstSealed;
    // Opening a page (up to 500 items) takes tens of milliseconds: the loop turns between slices.
    QElapsedTimer openingSlice;
    openingSlice.start();
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (openingSlice.elapsed() >= kSliceMs) {
            co_await _step(scope, [] { return QCoro::sleepFor(std::chrono::milliseconds(0)); });
            openingSlice.restart();
        }
        const VaultEvent& event = events.at(i);
        if (isSealedTrackUpsert(event)) {
            ++sealed;
            firstSealed = firstSealed.value_or(i);
            Json payload = event.payload;
            decodedTracks[i] = co_await _step(scope, [&] { return _decodeTrackUpsertPayload(payload); });
            opened += decodedTracks.at(i) ? 1 : 0;
            unopened[i] = !decodedTracks.at(i);
        } else if (isSealedPlaylistName(event)) {
            ++sealed;
            firstSealed = firstSealed.value_or(i);
            const QString name = jsonString(event.payload, "name").value_or(QString());
            const QString uid = jsonString(event.payload, "playlist_uid").value_or(QString());
            E2eeController& e2ee = m_deps.e2ee();
            const std::optional<QString> plain
                = co_await _step(scope, [&] { return e2ee.decryptPlaylistName(uid, name); });
            if (plain) {
                ++opened;
                playlistNames[i] = plain->trimmed().isEmpty() ? u"Playlist"_s : *plain;
            } else {
                unopened[i] = true;
            }
        }
    }
    qsizetype end = events.size();
    const bool confirmed = m_deps.e2ee().isKeyConfirmedFor(vaultId);
    if (sealed > 0 && opened == 0 && !confirmed) {
        end = *firstSealed;
        applied.heldAt = events.at(end).id;
        for (qsizetype i = end; i < events.size(); ++i) {
            const VaultEvent& event = events.at(i);
            logLine(u"Skip malformed sync event %1 (%2): %3"_s.arg(event.id).arg(
                event.type, SyncApiException(undecryptableMetadataMessage).toString()));
        }
    }

    QElapsedTimer slice;
    slice.start();
    // The events of one slice share a write transaction: nothing in a slice suspends, and a failing
    // statement fails only its own event. A slice starts when no scan holds the write lock.
    co_await _step(scope, [&] { return library._waitForWorkerWrites(); });
    library._beginSyncWriteBatch();
    for (qsizetype i = 0; i < end; ++i) {
        const VaultEvent& event = events.at(i);
        const Json& payload = event.payload;
        QString failure;
        try {
            if (unopened.at(i)) {
                // A sealed playlist name that does not open leaves the playlist's name as it is.
                ++applied.unreadable;
                throw SyncApiException(undecryptableMetadataMessage);
            }
            if (event.type == u"track_upsert"_s) {
                std::optional<Json> decoded = decodedTracks.at(i);
                if (!isSealedTrackUpsert(event)) {
                    decoded = payload;
                }
                if (!decoded) {
                    throw SyncApiException(undecryptableMetadataMessage);
                }
                Json plain = std::move(*decoded);
                co_await library.applyTrackUpsertFromSync(std::move(plain));
            } else if (event.type == u"track_delete"_s) {
                const QString uid = payloadText(payload, "track_uid");
                co_await library.applyTrackDeleteFromSync(uid);
            } else if (event.type == u"playlist_upsert"_s) {
                const QString uid = payloadText(payload, "playlist_uid");
                QString name = isSealedPlaylistName(event) ? playlistNames.at(i) : QString();
                if (!isSealedPlaylistName(event)) {
                    const Json& rawName = jsonMember(payload, "name");
                    const QString given = rawName.is_null() ? u"Playlist"_s : payloadText(payload, "name");
                    name = co_await _decodePlaylistNameIfNeeded(given, uid);
                }
                co_await library.applyPlaylistUpsertFromSync(name, uid);
            } else if (event.type == u"playlist_delete"_s) {
                const QString uid = payloadText(payload, "playlist_uid");
                co_await library.applyPlaylistDeleteFromSync(uid);
            } else if (event.type == u"playlist_item_add"_s) {
                const Timestamp addedAt
                    = parseIsoTimestamp(payloadText(payload, "added_at")).value_or(nowTimestamp());
                const QString playlistUid = payloadText(payload, "playlist_uid");
                const QString trackUid = payloadText(payload, "track_uid");
                co_await library.applyPlaylistItemAddFromSync(addedAt, playlistUid, trackUid);
            } else if (event.type == u"playlist_item_remove"_s) {
                const QString playlistUid = payloadText(payload, "playlist_uid");
                const QString trackUid = payloadText(payload, "track_uid");
                co_await library.applyPlaylistItemRemoveFromSync(playlistUid, trackUid);
            } else if (event.type == u"track_storage_ready"_s) {
                const QString uid = payloadText(payload, "track_uid");
                const std::optional<QString> contentId
                    = _normalizeSha256(jsonMember(payload, "content_sha256"));
                if (!uid.isEmpty()) {
                    co_await library.markTrackStorageReady(uid);
                    const std::optional<Track> track = library.findTrackByUid(uid);
                    const std::optional<QString> stored
                        = track ? _normalizeSha256(track->contentSha256) : std::nullopt;
                    if (stored) {
                        _clearHashesFromUnrecoverable({*stored});
                        // Stored now: a download backed off while it was pending goes at once.
                        _clearDownloadBackOff({*stored});
                    }
                } else if (contentId) {
                    // Outside the slice's transaction: this write waits for the worker writes itself.
                    library._endSyncWriteBatch();
                    QStringList ids {*contentId};
                    co_await _step(scope, [&] { return _markContentsStorageReady(ids); });
                    _clearHashesFromUnrecoverable({*contentId});
                    co_await _step(scope, [&] { return library._waitForWorkerWrites(); });
                    library._beginSyncWriteBatch();
                }
            }
        } catch (const SyncStopped&) {
            library._endSyncWriteBatch();
            throw;
        } catch (const SyncApiException& error) {
            failure = error.toString();
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (!failure.isEmpty()) {
            logLine(u"Skip malformed sync event %1 (%2): %3"_s.arg(event.id).arg(event.type, failure));
        }
        if (slice.elapsed() >= kSliceMs) {
            library._endSyncWriteBatch();
            co_await _step(scope, [] { return QCoro::sleepFor(std::chrono::milliseconds(0)); });
            co_await _step(scope, [&] { return library._waitForWorkerWrites(); });
            library._beginSyncWriteBatch();
            slice.restart();
        }
    }
    library._endSyncWriteBatch();
    co_return applied;
}

QCoro::Task<std::optional<QList<SealedSample>>> SyncController::_firstSealedSamples(
    QString vaultId, QStringList inventory, int maxPages)
{
    const auto alive = m_alive.token();
    qint64 cursor = 0;
    for (int page = 0; page < maxPages; ++page) {
        SyncRequest request;
        request.cursor = cursor;
        request.inventoryPrefixes = inventory;
        QCoro::Task<SyncResult> exchanging = _exchange(vaultId, request);
        const SyncResult result = co_await std::move(exchanging);
        if (!*alive) {
            throw SyncStopped("the program is closing.");
        }
        QList<SealedSample> samples = sealedSamplesOf(result.events);
        if (!samples.isEmpty()) {
            co_return samples;
        }
        const qint64 next = result.nextCursor >= 1 ? result.nextCursor : result.latestCursor;
        if (!result.hasMoreEvents || next <= cursor) {
            co_return QList<SealedSample> {};
        }
        cursor = next;
    }
    co_return std::nullopt;
}

QCoro::Task<> SyncController::_confirmKeyForVault(StorageInfo storage, QString vaultId)
{
    E2eeController& e2ee = m_deps.e2ee();
    if (e2ee.isKeyConfirmedFor(vaultId)) {
        co_return;
    }
    const SyncRunScope scope = _scopeFor(storage, true);
    const QStringList inventory = co_await _step(scope, [&] { return buildInventoryPrefixes(); });
    const std::optional<QList<SealedSample>> found
        = co_await _step(scope, [&] { return _firstSealedSamples(vaultId, inventory, kMaxProbePages); });
    if (!found) {
        throw SyncApiException(
            u"The server storage's events could not be read to their first sealed item."_s);
    }
    const QList<SealedSample>& samples = *found;
    if (samples.isEmpty()) {
        logLine(u"Sync: nothing in the server storage is sealed yet; this device's key is the first."_s);
    } else if (!e2ee.heldKeysOpenAny(samples).value_or(false)) {
        logLine(u"Sync paused: what is sealed in the server storage does not open with this device's "
                u"master password; nothing is sent."_s);
        throw SyncApiException(undecryptableMetadataMessage);
    }
    co_await _step(scope, [&] { return e2ee.confirmKeyFor(vaultId); });
}

QCoro::Task<QList<VaultSealedSamples>> SyncController::_sealedSamplesOfAccount()
{
    const auto alive = m_alive.token();
    AuthController& auth = m_deps.auth;
    const bool authorized = co_await auth.ensureAuthorized();
    if (!*alive || !authorized) {
        co_return QList<VaultSealedSamples> {};
    }
    VaultRepository& repository = m_deps.vaultRepository();
    const QList<VaultInfo> vaults = co_await repository.listVaults();
    if (!*alive) {
        co_return QList<VaultSealedSamples> {};
    }
    QList<VaultSealedSamples> found;
    for (const VaultInfo& vault : vaults.mid(0, kMaxProbedVaults)) {
        if (vault.id.isEmpty()) {
            continue;
        }
        // What this device holds for that server storage goes with the request, so the service's record
        // of it is not cleared by the reading (only an open storage linked to it holds anything).
        QStringList inventory;
        const LibraryController& library = m_deps.library();
        const std::optional<StorageInfo>& open = library.state().storage;
        if (open && open->linkedVaultId == vault.id && library.isSettled()) {
            inventory = co_await buildInventoryPrefixes();
            if (!*alive) {
                co_return QList<VaultSealedSamples> {};
            }
        }
        const QString vaultId = vault.id;
        // A few pages only: a password is typed now, and a server storage that long without anything
        // sealed says nothing either way (its sync confirms the key before it sends anything).
        const std::optional<QList<SealedSample>> samples
            = co_await _firstSealedSamples(vaultId, inventory, kMaxProbePagesWhileTyping);
        if (!*alive) {
            co_return QList<VaultSealedSamples> {};
        }
        found.append(VaultSealedSamples {vaultId, samples.value_or(QList<SealedSample> {})});
    }
    co_return found;
}

}  // namespace corvan
