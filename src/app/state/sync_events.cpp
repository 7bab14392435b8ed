// Remote events of the server storage, opened and applied to the library.
#include "state/sync_controller.h"

#include "core/log.h"
#include "core/time.h"
#include "services/sync_api_exception.h"
#include "services/sync_json.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"

#include <QElapsedTimer>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Applying a page of events yields to the event loop after this long, so the window keeps painting.
constexpr qint64 kSliceMs = 8;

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

QCoro::Task<std::optional<qint64>> SyncController::_applyEvents(QList<VaultEvent> events)
{
    if (!events.isEmpty()) {
        _requireStorageFolder();
    }
    const auto alive = m_alive.token();
    // Opened first, all of them: when not one sealed item of the page opens and nothing has opened with
    // these keys before, the key is taken not to be the account's (a wrong master password here). Applying
    // would then drop those tracks and rename those playlists to "Playlist", and moving the cursor on would
    // lose them until they change again; so nothing from the first sealed event on is applied and the caller
    // keeps the cursor before it. When some open, the ones that do not are damaged and skipped one by one.
    QList<std::optional<Json>> decodedTracks(events.size());
    QList<QString> playlistNames(events.size());
    int sealed = 0;
    int opened = 0;
    std::optional<qsizetype> firstSealed;
    // Opening a page (up to 500 items) takes tens of milliseconds: the loop turns between slices.
    QElapsedTimer openingSlice;
    openingSlice.start();
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (openingSlice.elapsed() >= kSliceMs) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            if (!*alive) {
                co_return std::nullopt;
            }
            openingSlice.restart();
        }
        const VaultEvent& event = events.at(i);
        if (isSealedTrackUpsert(event)) {
            ++sealed;
            firstSealed = firstSealed.value_or(i);
            Json payload = event.payload;
            decodedTracks[i] = co_await _decodeTrackUpsertPayload(payload);
            if (!*alive) {
                co_return std::nullopt;
            }
            opened += decodedTracks.at(i) ? 1 : 0;
        } else if (isSealedPlaylistName(event)) {
            ++sealed;
            firstSealed = firstSealed.value_or(i);
            const QString name = jsonString(event.payload, "name").value_or(QString());
            const QString uid = jsonString(event.payload, "playlist_uid").value_or(QString());
            E2eeController& e2ee = m_deps.e2ee();
            const std::optional<QString> plain = co_await e2ee.decryptPlaylistName(uid, name);
            if (!*alive) {
                co_return std::nullopt;
            }
            if (plain) {
                ++opened;
                playlistNames[i] = plain->trimmed().isEmpty() ? u"Playlist"_s : *plain;
            } else {
                playlistNames[i] = u"Playlist"_s;
            }
        }
    }
    std::optional<qint64> heldAt;
    qsizetype end = events.size();
    if (opened > 0) {
        m_keyConfirmed = true;
    }
    // Once anything opened with these keys, items that do not open are damaged ones, skipped below.
    if (sealed > 0 && opened == 0 && !m_keyConfirmed) {
        end = *firstSealed;
        heldAt = events.at(end).id;
        for (qsizetype i = end; i < events.size(); ++i) {
            const VaultEvent& event = events.at(i);
            logLine(u"Skip malformed sync event %1 (%2): %3"_s.arg(event.id).arg(
                event.type, SyncApiException(undecryptableMetadataMessage).toString()));
        }
    }

    QElapsedTimer slice;
    slice.start();
    LibraryController& library = m_deps.library();
    // The events of one slice share a write transaction: nothing in a slice suspends, and a failing
    // statement fails only its own event. A slice starts when no scan holds the write lock.
    co_await library._waitForWorkerWrites();
    if (!*alive) {
        co_return std::nullopt;
    }
    library._beginSyncWriteBatch();
    for (qsizetype i = 0; i < end; ++i) {
        const VaultEvent& event = events.at(i);
        const Json& payload = event.payload;
        QString failure;
        try {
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
                    if (!*alive) {
                        co_return std::nullopt;
                    }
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
                    }
                } else if (contentId) {
                    QStringList ids {*contentId};
                    co_await _markContentsStorageReady(ids);
                    _clearHashesFromUnrecoverable({*contentId});
                }
            }
        } catch (const SyncApiException& error) {
            failure = error.toString();
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (!*alive) {
            co_return std::nullopt;
        }
        if (!failure.isEmpty()) {
            logLine(u"Skip malformed sync event %1 (%2): %3"_s.arg(event.id).arg(event.type, failure));
        }
        if (slice.elapsed() >= kSliceMs) {
            library._endSyncWriteBatch();
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            if (!*alive) {
                co_return std::nullopt;
            }
            co_await library._waitForWorkerWrites();
            if (!*alive) {
                co_return std::nullopt;
            }
            library._beginSyncWriteBatch();
            slice.restart();
        }
    }
    library._endSyncWriteBatch();
    co_return heldAt;
}

}  // namespace corvan
