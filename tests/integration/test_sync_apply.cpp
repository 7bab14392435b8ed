// Remote changes applied to a real library database on a real folder: the path rules for paths of other
// machines, the refusal of any path that would reach outside the storage folder or into its meta folder,
// and the record rules of track and playlist events.
#include "test_support.h"

#include "core/time.h"
#include "state/library_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

struct Library {
    test::TestDirs dirs;
    test::FakeTagReader tags;
    QString root;
    QString outside;
    StorageInfo storage;
    std::unique_ptr<LibraryController> library;

    Library()
    {
        root = dirs.makeFolder(u"music"_s);
        outside = dirs.makeFolder(u"outside"_s);
        storage = test::storage(u"S"_s, root);
        library = std::make_unique<LibraryController>(tags);
        QCoro::waitFor(library->onStorageChanged(storage));
    }

    ~Library()
    {
        library->dispose();
        QTRY_VERIFY(!library->isDatabaseOpen());
    }

    void upsert(const QString& uid, const QString& path, Json extra = Json::object())
    {
        Json payload = std::move(extra);
        payload["track_uid"] = toStd(uid);
        payload["relative_path"] = toStd(path);
        QCoro::waitFor(library->applyTrackUpsertFromSync(payload));
    }
};

}  // namespace

class TestSyncApply : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void receivedPaths_data()
    {
        QTest::addColumn<QString>("received");
        QTest::addColumn<QString>("relative");
        QTest::newRow("plain") << u"Artist/a.mp3"_s << u"Artist/a.mp3"_s;
        QTest::newRow("posix absolute") << u"/home/someone/Music/a.mp3"_s << u"home/someone/Music/a.mp3"_s;
        QTest::newRow("drive letter") << u"C:\\Music\\a.mp3"_s << u"Music\\a.mp3"_s;
        QTest::newRow("drive letter, slashes") << u"d:/Music/a.mp3"_s << u"Music/a.mp3"_s;
        QTest::newRow("network share") << u"\\\\server\\share\\Music\\a.mp3"_s << u"Music\\a.mp3"_s;
        QTest::newRow("leading dot-dot") << u"../x/y.mp3"_s << u"x/y.mp3"_s;
        QTest::newRow("dot-dot inside") << u"a/../../b.mp3"_s << u"b.mp3"_s;
        QTest::newRow("dot-dot past the root") << u"/../../etc/passwd.mp3"_s << u"etc/passwd.mp3"_s;
        QTest::newRow("dot prefix") << u"./././a.mp3"_s << u"a.mp3"_s;
        QTest::newRow("only dot-dot") << u".."_s << QString();
        QTest::newRow("encoded separators") << u"..%2F..%2Fa.mp3"_s << u"..%2F..%2Fa.mp3"_s;
        QTest::newRow("opaque location") << u"content://media/1"_s << u"content://media/1"_s;
    }

    // A path of another machine ends up relative to this storage.
    void receivedPaths()
    {
        QFETCH(QString, received);
        QFETCH(QString, relative);
        QCOMPARE(LibraryController::_normalizeSyncedRelativePath(received, u"/srv/music"_s), relative);
    }

    void insideThisStorage()
    {
        QCOMPARE(LibraryController::_normalizeSyncedRelativePath(u"/srv/music/A/b.mp3"_s, u"/srv/music/"_s),
            u"A/b.mp3"_s);
        QCOMPARE(LibraryController::_stripAbsoluteRoot(u"C:\\\\x"_s), u"x"_s);
    }

    void hostilePaths_data()
    {
        QTest::addColumn<QString>("received");
        QTest::addColumn<QString>("landsAt");  // relative to the storage; empty: the event is refused
        QTest::newRow("backslash dot-dot") << u"a\\..\\..\\outside\\x.mp3"_s << QString();
        QTest::newRow("leading backslash dot-dots dropped")
            << u"..\\..\\outside\\x.mp3"_s << u"outside\\x.mp3"_s;
        QTest::newRow("NUL") << (u"a"_s + QChar(0) + u".mp3"_s) << QString();
        QTest::newRow("newline") << u"a\nb.mp3"_s << QString();
        QTest::newRow("through a link out") << u"escape/x.mp3"_s << QString();
        QTest::newRow("a dangling link") << u"dangling.mp3"_s << QString();
        QTest::newRow("absolute into the other folder") << u"/outside/x.mp3"_s << u"outside/x.mp3"_s;
        QTest::newRow("encoded separators") << u"..%2Fx.mp3"_s << u"..%2Fx.mp3"_s;
        QTest::newRow("the linkage file") << u".corvan/linkage.json"_s << QString();
        QTest::newRow("the database, other case") << u".CORVAN/db/library.sqlite"_s << QString();
        QTest::newRow("the other meta name") << u"_Corvan/x.mp3"_s << QString();
        QTest::newRow("meta folder after a dot") << u"./.corvan/covers/x.mp3"_s << QString();
        QTest::newRow("meta folder of another machine") << u"C:\\Music\\.corvan\\linkage.json"_s << QString();
        QTest::newRow("meta folder of a storage inside this one")
            << u"sub/.corvan/linkage.json"_s << QString();
        QTest::newRow("the other meta name deeper down, other case") << u"sub/_CORVAN/x.mp3"_s << QString();
        QTest::newRow("absolute into the meta folder") << u"/.corvan/linkage.json"_s << QString();
    }

    // Whatever arrives, the track's path stays inside the storage or the event is skipped; the file next to
    // the storage is never touched, also when the refused track is later deleted.
    void hostilePaths()
    {
        QFETCH(QString, received);
        QFETCH(QString, landsAt);
        Library lib;
        const QString victim = lib.outside + u"/x.mp3"_s;
        test::writeFile(victim, "keep me");
        QVERIFY(QFile::link(lib.outside, lib.root + u"/escape"_s));
        QVERIFY(QFile::link(lib.outside + u"/nothing-yet.mp3"_s, lib.root + u"/dangling.mp3"_s));
        const QString linkage = lib.root + u"/.corvan/linkage.json"_s;
        test::writeFile(linkage, "keep me too");
        // A storage inside this one (a folder of it added as a storage of its own).
        const QString innerLinkage = lib.root + u"/sub/.corvan/linkage.json"_s;
        test::writeFile(innerLinkage, "and me");

        lib.upsert(u"uid-1"_s, received, Json {{"title", "T"}});
        const std::optional<Track> track = lib.library->findTrackByUid(u"uid-1"_s);
        if (landsAt.isEmpty()) {
            QVERIFY(!track);
        } else {
            QVERIFY(track);
            QCOMPARE(track->path, landsAt);
            QVERIFY(LibraryController::_confinedStoragePath(track->path, lib.root));
        }
        QCoro::waitFor(lib.library->applyTrackDeleteFromSync(u"uid-1"_s));
        QCOMPARE(test::readFile(victim), QByteArray("keep me"));
        QVERIFY(!QFileInfo::exists(lib.outside + u"/nothing-yet.mp3"_s));
        // The meta folder is the storage's own: nothing of it is a track's file.
        QCOMPARE(test::readFile(linkage), QByteArray("keep me too"));
        QCOMPARE(test::readFile(innerLinkage), QByteArray("and me"));
        QVERIFY(QFileInfo::exists(lib.root + u"/.corvan/db/library.sqlite"_s));
        QVERIFY(lib.library->isDatabaseOpen());
        QCoro::waitFor(lib.library->refreshStateFromDb());
    }

    // A record that points through a link out of the folder (written before this check existed, or by a
    // link made later) is deleted without deleting the file it points at.
    void deletionNeverLeavesTheFolder()
    {
        Library lib;
        const QString victim = lib.outside + u"/x.mp3"_s;
        test::writeFile(victim, "keep me");
        lib.upsert(u"uid-1"_s, u"escape/x.mp3"_s);
        QVERIFY(lib.library->findTrackByUid(u"uid-1"_s));
        QVERIFY(QFile::link(lib.outside, lib.root + u"/escape"_s));
        QCoro::waitFor(lib.library->applyTrackDeleteFromSync(u"uid-1"_s));
        QVERIFY(!lib.library->findTrackByUid(u"uid-1"_s));
        QCOMPARE(test::readFile(victim), QByteArray("keep me"));
    }

    // The record rules of a remote track: created without a file, the file's presence decides the local
    // flags whatever the service says, and an update keeps what it does not name.
    void trackUpserts()
    {
        Library lib;
        lib.upsert(u"uid-1"_s, u"../Artist/song.flac"_s,
            Json {{"title", " Song "}, {"artist", ""}, {"size_bytes", 1234.9}, {"duration_ms", "x"},
                {"format", "FLAC"}, {"content_sha256", std::string(64, 'A')}, {"storage_state", "ready"},
                {"added_at", "2026-01-02T03:04:05.000Z"}});
        std::optional<Track> track = lib.library->findTrackByUid(u"uid-1"_s);
        QVERIFY(track);
        QCOMPARE(track->path, u"Artist/song.flac"_s);
        QCOMPARE(track->title, u"Song"_s);
        QCOMPARE(track->artist, std::nullopt);
        QCOMPARE(track->size, qint64(1234));
        QCOMPARE(track->durationMs, std::nullopt);
        QCOMPARE(track->format, std::optional(u"flac"_s));
        QCOMPARE(track->contentSha256, std::optional(QString(64, u'a')));
        QVERIFY(!track->hasLocalFile);
        QVERIFY(track->storageReady);
        QCOMPARE(toIsoUtc(track->addedAt), u"2026-01-02T03:04:05.000Z"_s);

        // The file is here now; "missing" from the service does not make it so; no title: the file name.
        test::writeFile(lib.root + u"/Artist/song.flac"_s, "flac");
        lib.upsert(u"uid-1"_s, u"Artist/song.flac"_s, Json {{"storage_state", "missing"}});
        track = lib.library->findTrackByUid(u"uid-1"_s);
        QVERIFY(track->hasLocalFile);
        QVERIFY(track->storageReady);
        QCOMPARE(track->title, u"song"_s);
        QCOMPARE(track->contentSha256, std::optional(QString(64, u'a')));
        QCOMPARE(toIsoUtc(track->addedAt), u"2026-01-02T03:04:05.000Z"_s);

        // Deleted: record, file and playlist items (once the file is the version the record knows; one that
        // changed here since stays, see test_sync_safety).
        QCoro::waitFor(lib.library->scanIfNeeded(true));
        QCoro::waitFor(lib.library->applyPlaylistItemAddFromSync(nowTimestamp(), u"pl"_s, u"uid-1"_s));
        QCoro::waitFor(lib.library->applyTrackDeleteFromSync(u"uid-1"_s));
        QCoro::waitFor(lib.library->refreshStateFromDb());
        QVERIFY(!lib.library->findTrackByUid(u"uid-1"_s));
        QVERIFY(!QFileInfo::exists(lib.root + u"/Artist/song.flac"_s));
        QCOMPARE(lib.library->state().playlists.size(), 1);
        QVERIFY(lib.library->state().playlists.first().entries.isEmpty());
    }

    // A device's own track coming back from the service (or another device's upsert of a file that is here)
    // leaves the file's modification time on the record, so renaming the file afterwards is still a move:
    // the same track, not a second one, and its content id kept.
    void renameAfterAnEchoIsAMove()
    {
        Library lib;
        test::writeFile(lib.root + u"/a.flac"_s, "flac bytes");
        QCoro::waitFor(lib.library->scanIfNeeded(true));
        std::optional<Track> track = lib.library->state().tracks.value(0);
        QVERIFY(track);
        // The content id this device computed when it sent the track.
        const QString contentId(64, u'c');
        QCoro::waitFor(lib.library->setTrackContentHash(contentId, track->trackUid));
        lib.upsert(track->trackUid, u"a.flac"_s,
            Json {{"title", "A"}, {"size_bytes", 10}, {"format", "flac"},
                {"content_sha256", toStd(contentId)}});
        QCOMPARE(toMillis(lib.library->findTrackByUid(track->trackUid)->modifiedAt),
            QFileInfo(lib.root + u"/a.flac"_s).lastModified().toMSecsSinceEpoch());

        QVERIFY(QFile::rename(lib.root + u"/a.flac"_s, lib.root + u"/renamed.flac"_s));
        QCoro::waitFor(lib.library->scanIfNeeded(true));
        QCOMPARE(lib.library->state().tracks.size(), 1);
        const Track moved = lib.library->state().tracks.first();
        QCOMPARE(moved.trackUid, track->trackUid);
        QCOMPARE(moved.path, u"renamed.flac"_s);
        QCOMPARE(moved.contentSha256, std::optional(contentId));

        // Renamed on the other device: the file here moves along, and the re-check finds nothing new.
        lib.upsert(track->trackUid, u"Album/other.flac"_s, Json {{"title", "A"}, {"size_bytes", 10}});
        QVERIFY(QFileInfo::exists(lib.root + u"/Album/other.flac"_s));
        QVERIFY(!QFileInfo::exists(lib.root + u"/renamed.flac"_s));
        QCoro::waitFor(lib.library->scanIfNeeded(true));
        QCOMPARE(lib.library->state().tracks.size(), 1);
        QCOMPARE(lib.library->state().tracks.first().path, u"Album/other.flac"_s);
        QVERIFY(lib.library->state().tracks.first().hasLocalFile);

        // A file already at the new place is not overwritten; the track's own file stays where it was.
        test::writeFile(lib.root + u"/taken.flac"_s, "someone else's");
        lib.upsert(track->trackUid, u"taken.flac"_s, Json {{"title", "A"}, {"size_bytes", 10}});
        QCOMPARE(test::readFile(lib.root + u"/taken.flac"_s), QByteArray("someone else's"));
        QVERIFY(QFileInfo::exists(lib.root + u"/Album/other.flac"_s));
    }

    // A remote change that leaves the content alone (a new title) meets a file changed here that the scan
    // has not seen yet: the record keeps the size and time its content was recorded with, so the scan still
    // finds the change (and the old content id is not taken for the new bytes).
    void remoteMetadataChangeKeepsAnUnscannedLocalChange()
    {
        Library lib;
        test::writeFile(lib.root + u"/a.flac"_s, "first bytes");
        QCoro::waitFor(lib.library->scanIfNeeded(true));
        const Track scanned = lib.library->state().tracks.value(0);
        const QString contentId(64, u'd');
        QCoro::waitFor(lib.library->setTrackContentHash(contentId, scanned.trackUid));
        test::writeFile(lib.root + u"/a.flac"_s, "second, longer bytes");
        lib.upsert(scanned.trackUid, u"a.flac"_s,
            Json {{"title", "Renamed elsewhere"}, {"size_bytes", 999}, {"content_sha256", toStd(contentId)}});
        const Track applied = *lib.library->findTrackByUid(scanned.trackUid);
        QCOMPARE(applied.title, u"Renamed elsewhere"_s);
        QVERIFY(applied.hasLocalFile);
        QCOMPARE(applied.size, scanned.size);
        QCOMPARE(applied.modifiedAt, scanned.modifiedAt);
        QCoro::waitFor(lib.library->scanIfNeeded(true));
        const Track rescanned = *lib.library->findTrackByUid(scanned.trackUid);
        QCOMPARE(rescanned.size, qint64(20));
        QCOMPARE(rescanned.contentSha256, std::nullopt);
    }

    // Playlist events: items for unknown playlists create one named "Playlist", an item is added once,
    // removals and deletions of unknown things do nothing.
    void playlistEvents()
    {
        Library lib;
        const Timestamp at = fromMillis(1700000000000);
        QCoro::waitFor(lib.library->applyPlaylistItemAddFromSync(at, u"pl"_s, u"t1"_s));
        QCoro::waitFor(lib.library->applyPlaylistItemAddFromSync(at, u"pl"_s, u"t1"_s));
        QCoro::waitFor(lib.library->applyPlaylistItemRemoveFromSync(u"other"_s, u"t1"_s));
        QCoro::waitFor(lib.library->applyPlaylistDeleteFromSync(u"other"_s));
        QCoro::waitFor(lib.library->refreshStateFromDb());
        QCOMPARE(lib.library->state().playlists.size(), 1);
        Playlist playlist = lib.library->state().playlists.first();
        QCOMPARE(playlist.name, u"Playlist"_s);
        QCOMPARE(playlist.entries, (QList<PlaylistEntry> {{at, -1, u"t1"_s}}));

        QCoro::waitFor(lib.library->applyPlaylistUpsertFromSync(u"Named"_s, u"pl"_s));
        lib.upsert(u"t1"_s, u"t1.mp3"_s);
        QCoro::waitFor(lib.library->refreshStateFromDb());
        playlist = lib.library->state().playlists.first();
        QCOMPARE(playlist.name, u"Named"_s);
        QCOMPARE(playlist.entries.first().trackId, lib.library->findTrackByUid(u"t1"_s)->id);

        QCoro::waitFor(lib.library->applyPlaylistItemRemoveFromSync(u"pl"_s, u"t1"_s));
        QCoro::waitFor(lib.library->refreshStateFromDb());
        QVERIFY(lib.library->state().playlists.first().entries.isEmpty());
        QCoro::waitFor(lib.library->applyPlaylistDeleteFromSync(u"pl"_s));
        QCoro::waitFor(lib.library->refreshStateFromDb());
        QVERIFY(lib.library->state().playlists.isEmpty());
    }

    // A file that arrived under its opaque object name moves to its readable place at the next load.
    void encryptedObjectPathMoves()
    {
        Library lib;
        const QString id(64, u'e');
        test::writeFile(lib.root + u"/encrypted/"_s + id, "audio");
        lib.upsert(u"1234abcd-5678-4000-8000-000000000000"_s, u"encrypted/"_s + id,
            Json {{"title", "Na/me"}, {"artist", "Who?"}, {"format", "mp3"}});
        QCoro::waitFor(lib.library->onStorageChanged(std::nullopt));
        QCoro::waitFor(lib.library->onStorageChanged(lib.storage));
        const std::optional<Track> track
            = lib.library->findTrackByUid(u"1234abcd-5678-4000-8000-000000000000"_s);
        QCOMPARE(track->path, u"tracks/Who_ - Na_me-1234abcd.mp3"_s);
        QVERIFY(QFileInfo::exists(lib.root + u"/tracks/Who_ - Na_me-1234abcd.mp3"_s));
        QVERIFY(!QFileInfo::exists(lib.root + u"/encrypted/"_s + id));
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestSyncApply)
#include "test_sync_apply.moc"
