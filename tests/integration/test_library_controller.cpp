// LibraryController on real folders and a real database; tags come from a prepared reader (the TagLib
// reader itself is tested on real audio files elsewhere).
#include "test_support.h"

#include "core/errors.h"
#include "services/library_database.h"
#include "state/library_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// The explicit time makes scans repeatable: a file counts as unchanged or changed because the test
// says so, not because of when it was written. ReadWrite opens without truncating, so the content
// survives, and setFileTime() needs an open file. A failing QVERIFY leaves only this helper, so
// the calling test runs on, already marked as failed.
void setModified(const QString& path, qint64 ms)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::fromMSecsSinceEpoch(ms), QFileDevice::FileModificationTime));
}

// Whatever the caller leaves out stays absent (nullopt or an empty list), which is how tests tell
// a tag without an artist from one with an empty artist.
AudioTag tag(const QString& title, const std::optional<QString>& artist = std::nullopt,
    std::optional<qint64> durationMs = std::nullopt, QList<TagPicture> pictures = {})
{
    return {title, artist, durationMs, std::move(pictures)};
}

// A storage folder with a library controller on it.
struct Library {
    // The order of these members matters. They are destroyed in reverse, so the controller goes
    // first, while the reader it was given and the folders it works in still exist.
    test::TestDirs dirs;
    test::FakeTagReader tags;
    QString root;
    StorageInfo storage;
    std::unique_ptr<LibraryController> library;

    // The storage id is S in both cases. Linking adds server storage V, the pair the outbox
    // helpers below ask for; without the link the tests expect those helpers to return nothing.
    explicit Library(bool linked = false)
    {
        root = dirs.makeFolder(u"music"_s);
        storage = test::storage(u"S"_s, root, linked ? std::optional(u"V"_s) : std::nullopt);
        library = std::make_unique<LibraryController>(tags);
    }

    ~Library()
    {
        // Closing goes on after dispose() returns, so the destructor runs the event loop until the
        // database is closed. Otherwise the folders would be removed while the database in them is
        // still open.
        library->dispose();
        QTRY_VERIFY(!library->isDatabaseOpen());
    }

    // Writes or overwrites a file below the storage root and returns its full path. The defaults
    // give 5 bytes and one fixed time, so calling it again with the defaults leaves a file that
    // looks unchanged to a scan; pass another time, as in 1700000005000, to make it count as
    // changed.
    QString file(
        const QString& relativePath, const QByteArray& content = "audio", qint64 modifiedMs = 1700000000000)
    {
        const QString path = root + u'/' + relativePath;
        test::writeFile(path, content);
        setModified(path, modifiedMs);
        return path;
    }

    // waitFor() runs a nested event loop until the task ends. The first scan is part of the
    // storage change, so the tracks are already in state() when this returns.
    void open() { QCoro::waitFor(library->onStorageChanged(storage)); }
    void scan(bool force = false) { QCoro::waitFor(library->scanIfNeeded(force)); }
    const LibraryState& state() const { return library->state(); }

    // Returns a copy, so a test can hold on to the record while later scans replace the state. An
    // unknown title gives a default Track and a warning instead of stopping the test; the
    // comparison that follows is what fails. With equal titles the first one wins.
    Track track(const QString& title) const
    {
        for (const Track& t : state().tracks) {
            if (t.title == title) {
                return t;
            }
        }
        qWarning("no track titled %s", qPrintable(title));
        return {};
    }

    // Types come in the order in which the entries would be sent, so tests can compare the
    // sequence as well as the content.
    QStringList outboxTypes()
    {
        QStringList types;
        for (const OutboxEntry& entry : QCoro::waitFor(library->pendingOutbox(u"S"_s, u"V"_s))) {
            types.append(entry.opType);
        }
        return types;
    }

    // Keeps the pending order, so constLast() on the result is the latest pending change of that
    // type.
    QList<Json> outboxPayloads(const QString& type)
    {
        QList<Json> payloads;
        for (const OutboxEntry& entry : QCoro::waitFor(library->pendingOutbox(u"S"_s, u"V"_s))) {
            if (entry.opType == type) {
                payloads.append(parseJson(entry.payloadJson.toUtf8()));
            }
        }
        return payloads;
    }

    // A second connection to the storage's database, for arranging what sync would have written.
    std::unique_ptr<LibraryDatabase> database() const
    {
        // Writes made through this connection bypass the controller, so tests follow them with
        // refreshStateFromDb(). They also keep the pointer in a block of its own, which closes the
        // connection before the controller goes on.
        return LibraryDatabase::open(root + u"/.corvan/db"_s);
    }
};

}  // namespace

class TestLibraryController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Six files go in and five tracks come out, as notes.txt is no audio file. The audio files
    // cover a good tag, no prepared tag at all, unusable text, garbled text and a tag that cannot
    // be read.
    void scanBuildsTracksFromFilesAndTags()
    {
        Library lib;
        lib.file(u"Rock/01 First.mp3"_s);
        lib.file(u"b.flac"_s);
        lib.file(u"broken.ogg"_s);
        lib.file(u"garbled.m4a"_s);
        lib.file(u"unreadable.wav"_s);
        lib.file(u"notes.txt"_s);
        // The spaces around the title must be trimmed, and the tag must win over the file name,
        // which would have given "01 First".
        lib.tags.tags.insert(u"01 First.mp3"_s, tag(u"  First  "_s, u"The Band"_s, 183000));
        // Both texts consist of nothing but U+FFFD, the replacement character, so there is nothing
        // to rescue: the title becomes "broken" from the file name and the artist is dropped.
        lib.tags.tags.insert(u"broken.ogg"_s, tag(u"\uFFFD\uFFFD"_s, u"\uFFFD"_s));
        // C3 A9 is the UTF-8 form of é, here read as two Latin-1 characters. Unlike replacement
        // characters this can be undone, so the title comes back as Café.
        lib.tags.tags.insert(u"garbled.m4a"_s, tag(u"Caf\u00C3\u00A9"_s, u"Beyonc\u00C3\u00A9"_s));
        // A failed tag read must not cost the track: it still appears under its file name, with no
        // duration.
        lib.tags.unreadable.insert(u"unreadable.wav"_s);
        lib.open();

        const LibraryState& state = lib.state();
        QCOMPARE(state.storage, std::optional(lib.storage));
        QCOMPARE(state.tracks.size(), 5);
        QVERIFY(!state.isScanning);
        const Track first = lib.track(u"First"_s);
        QCOMPARE(first.path, u"Rock/01 First.mp3"_s);
        QCOMPARE(first.artist, std::optional(u"The Band"_s));
        QCOMPARE(first.durationMs, std::optional<qint64>(183000));
        QCOMPARE(first.format, std::optional(u"mp3"_s));
        // The size is that of the default content, the 5 bytes of "audio".
        QCOMPARE(first.size, 5);
        QCOMPARE(toMillis(first.modifiedAt), 1700000000000);
        // A scan leaves the content hash empty; it does not compute one from the file.
        QVERIFY(first.hasLocalFile && first.storageReady && !first.contentSha256);
        QVERIFY(!QUuid::fromString(first.trackUid).isNull());
        // Broken tag texts fall back to the file name; garbled ones are repaired.
        QCOMPARE(lib.track(u"broken"_s).artist, std::nullopt);
        QCOMPARE(lib.track(u"Café"_s).artist, std::optional(u"Beyoncé"_s));
        QCOMPARE(lib.track(u"unreadable"_s).durationMs, std::nullopt);
        QCOMPARE(lib.track(u"b"_s).format, std::optional(u"flac"_s));
        // The scan's fingerprint is remembered, in the state and in the context file.
        QVERIFY(state.context.lastHash.has_value());
        // The context is written in the background after the state was published, so reading the
        // file without this wait could find it missing or old.
        QCoro::waitFor(lib.library->whenContextSaved());
        QCOMPARE(test::readJson(lib.root + u"/.corvan/context.json"_s)["lastHash"].get<std::string>(),
            toStd(*state.context.lastHash));
        // Not linked: nothing recorded.
        QVERIFY(lib.outboxTypes().isEmpty());
    }

    void movedFilesKeepTheirIdentity()
    {
        // The storage is linked so that the moves show up in the outbox as well as in the tracks.
        Library lib(true);
        lib.file(u"a/song.mp3"_s, "same-size", 1700000000000);
        // The twins agree in size and time, so neither can tell a scan which is which after a
        // move. The song differs from both: 9 bytes against 4, and an earlier time.
        lib.file(u"a/twin1.mp3"_s, "twin", 1700000001000);
        lib.file(u"a/twin2.mp3"_s, "twin", 1700000001000);
        lib.open();
        QCOMPARE(lib.outboxTypes(), QStringList(3, u"track_upsert"_s));
        const Track song = lib.track(u"song"_s);
        // The playlist refers to the song by id, so it would lose its entry if the move produced a
        // new track.
        QCoro::waitFor(lib.library->createPlaylist(u"Mix"_s, {song.id}));
        // Empties the outbox of the upserts from opening and the records of the playlist, so that
        // what is counted after the scan comes from the moves alone. The lambda is called on the
        // spot to collect the ids.
        QCoro::waitFor(lib.library->markOutboxSent([&] {
            QList<qint64> ids;
            for (const OutboxEntry& e : QCoro::waitFor(lib.library->pendingOutbox(u"S"_s, u"V"_s))) {
                ids.append(e.id);
            }
            return ids;
        }()));

        QVERIFY(QDir(lib.root).mkpath(u"b"_s));
        // Renaming keeps size and modification time, which leaves a scan something to match the
        // new path to the old track with.
        QVERIFY(QFile::rename(lib.root + u"/a/song.mp3"_s, lib.root + u"/b/song.mp3"_s));
        // A set, because either twin may become either new file; what matters is that both ids
        // live on. It has to be taken before the scan, while the old titles are still in the
        // state.
        const QSet<qint64> twinIds {lib.track(u"twin1"_s).id, lib.track(u"twin2"_s).id};
        QVERIFY(QFile::rename(lib.root + u"/a/twin1.mp3"_s, lib.root + u"/b/one.mp3"_s));
        QVERIFY(QFile::rename(lib.root + u"/a/twin2.mp3"_s, lib.root + u"/b/two.mp3"_s));
        lib.scan();

        const Track moved = lib.track(u"song"_s);
        QCOMPARE(moved.id, song.id);
        QCOMPARE(moved.trackUid, song.trackUid);
        QCOMPARE(moved.addedAt, song.addedAt);
        QCOMPARE(moved.path, u"b/song.mp3"_s);
        QCOMPARE(lib.state().playlists.constFirst().entries.constFirst().trackId, song.id);
        // Each twin claimed a different old track.
        QCOMPARE((QSet<qint64> {lib.track(u"one"_s).id, lib.track(u"two"_s).id}), twinIds);
        // Three tracks, not six: the old paths leave no missing tracks behind.
        QCOMPARE(lib.state().tracks.size(), 3);
        const QList<Json> upserts = lib.outboxPayloads(u"track_upsert"_s);
        QCOMPARE(upserts.size(), 3);
        // The upserts carry the new paths, and b/one.mp3 comes before b/song.mp3 and b/two.mp3.
        QCOMPARE(upserts.at(0)["relative_path"].get<std::string>(), "b/one.mp3");
    }

    void contentChangeClearsTheContentId()
    {
        Library lib;
        const QString path = lib.file(u"a.mp3"_s);
        lib.open();
        {
            auto db = lib.database();
            // Starts from the stored record and changes one field, because putTracks() replaces
            // the whole record with that id.
            Track track = *db->track(lib.track(u"a"_s).id);
            track.contentSha256 = QString(64, u'f');
            // putTracks() takes a list it can modify, since it writes the ids of new records back
            // into it; hence the named batch instead of a temporary.
            QList<Track> batch {track};
            db->putTracks(batch);
        }
        QCoro::waitFor(lib.library->refreshStateFromDb());
        // A forced scan of an unchanged file must keep the hash. Without this step the later
        // clearing would prove little, as any scan might have caused it.
        lib.scan(true);
        QCOMPARE(lib.track(u"a"_s).contentSha256, std::optional(QString(64, u'f')));

        test::writeFile(path, "longer audio");
        // Puts the old time back, so that the size is the only difference, 12 bytes instead of 5.
        // A scan that compared times alone would miss this change and keep a hash that no longer
        // fits the content.
        setModified(path, 1700000000000);
        lib.scan();
        QCOMPARE(lib.track(u"a"_s).contentSha256, std::nullopt);
        QCOMPARE(lib.track(u"a"_s).size, 12);
    }

    void deletedFilesKeepTheirTrackUntilRestored()
    {
        Library lib;
        const QString path = lib.file(u"a.mp3"_s);
        lib.file(u"b.mp3"_s);
        lib.open();
        // The file is moved out of the storage folder rather than deleted, so the same file with
        // the same size and time can come back later.
        const QString aside = lib.dirs.path(u"aside.mp3"_s);
        QVERIFY(QFile::rename(path, aside));
        lib.scan();
        // The missing file's track stays in the list and only its hasLocalFile goes false; b shows
        // that the flag is set per file.
        QCOMPARE(lib.state().tracks.size(), 2);
        QVERIFY(!lib.track(u"a"_s).hasLocalFile);
        QVERIFY(lib.track(u"b"_s).hasLocalFile);

        QVERIFY(QFile::rename(aside, path));
        lib.scan();
        QVERIFY(lib.track(u"a"_s).hasLocalFile);
    }

    void unpluggedStorageChangesNothing()
    {
        Library lib;
        lib.file(u"a.mp3"_s);
        lib.open();
        const LibraryState before = lib.state();
        const QString unplugged = lib.dirs.path(u"unplugged"_s);
        // The whole root moves away, with the metadata folder and the open database in it. To a
        // scan this looks like every file having vanished, and it must not be treated like the
        // single missing file in the test above.
        QVERIFY(QDir().rename(lib.root, unplugged));

        lib.scan(true);
        QCOMPARE(lib.state().tracks, before.tracks);
        // Saving a context is the other thing that could write to the old place, so it is tried
        // while the folder is gone.
        QCoro::waitFor(lib.library->updateContext(before.context));
        // Nothing was written where the drive used to be.
        QVERIFY(!QFileInfo::exists(lib.root));
        QVERIFY(QDir().rename(unplugged, lib.root));
        // Reads the database itself, since an unchanged state alone would not show whether the
        // tracks on disk were marked as missing.
        QCOMPARE(lib.database()->allTracks(), before.tracks);
    }

    void coversAreKeptInTheMetaFolder()
    {
        Library lib;
        lib.file(u"a.mp3"_s);
        // The back picture comes first in the tag's list and the front cover second, so taking
        // simply the first picture would fail this test.
        const TagPicture back {TagPicture::Type::other, u"image/png"_s, "back-bytes"};
        const TagPicture front {TagPicture::Type::frontCover, u"image/x-unknown"_s, "front"};
        lib.tags.tags.insert(u"a.mp3"_s, tag(u"A"_s, std::nullopt, std::nullopt, {back, front}));
        lib.open();
        const std::optional<QString> artwork = lib.track(u"A"_s).artworkPath;
        // The picture's type image/x-unknown has no known extension, so the cover is named .jpg.
        // The path is relative to the storage root, which keeps it valid when the drive is mounted
        // elsewhere.
        QVERIFY(artwork && artwork->startsWith(u".corvan/covers/"_s) && artwork->endsWith(u".jpg"_s));
        const QString coverFile = lib.root + u'/' + *artwork;
        QCOMPARE(test::readFile(coverFile), QByteArray("front"));

        // Rescanning the unchanged file reuses the cover.
        lib.scan(true);
        QCOMPARE(lib.track(u"A"_s).artworkPath, artwork);
        QVERIFY(QFileInfo::exists(coverFile));

        // A back cover alone is used; the old cover goes.
        lib.tags.tags.insert(u"a.mp3"_s, tag(u"A"_s, std::nullopt, std::nullopt, {back}));
        // Same content, new time: the time is what makes the scan read the tag again. The cover's
        // extension now follows image/png.
        lib.file(u"a.mp3"_s, "audio", 1700000005000);
        lib.scan();
        const std::optional<QString> backArtwork = lib.track(u"A"_s).artworkPath;
        QVERIFY(backArtwork && backArtwork->endsWith(u".png"_s));
        QVERIFY(!QFileInfo::exists(coverFile));

        // A zero-byte picture removes the cover; an unreadable tag keeps what is there. (A tag changes
        // its file: an unchanged file keeps its record, tag unread.)
        lib.tags.tags.insert(u"a.mp3"_s,
            tag(u"A"_s, std::nullopt, std::nullopt, {{TagPicture::Type::frontCover, u"image/png"_s, {}}}));
        // Here the file still has its old time, so even a forced scan does not look at the new
        // tag, and the cover stays.
        lib.scan(true);
        QCOMPARE(lib.track(u"A"_s).artworkPath, backArtwork);
        // The new time lets the scan see the empty picture. Both the record's path and the cover
        // file must go, or the file would be left behind with nothing referring to it.
        lib.file(u"a.mp3"_s, "audio", 1700000010000);
        lib.scan(true);
        QCOMPARE(lib.track(u"A"_s).artworkPath, std::nullopt);
        QVERIFY(!QFileInfo::exists(lib.root + u'/' + *backArtwork));
    }

    // A rescan reads the tags of new and changed files only (and of a file whose cover went missing): a
    // file its record was made from keeps its record, so a re-check of a large folder that found one new
    // file does not read every file again.
    void rescanReadsOnlyWhatChanged()
    {
        Library lib;
        const TagPicture front {TagPicture::Type::frontCover, u"image/png"_s, "front"};
        for (const QString& name : {u"a"_s, u"b"_s, u"c"_s}) {
            lib.file(name + u".mp3"_s);
            lib.tags.tags.insert(name + u".mp3"_s, tag(name.toUpper(), std::nullopt, std::nullopt, {front}));
        }
        lib.open();
        QCOMPARE(lib.state().tracks.size(), 3);
        const LibraryState opened = lib.state();
        // Resets the reader's counter, runs the change and returns how many tag reads it started.
        // The change has to wait for its own scan, as lib.scan() does, or the count would be taken
        // too early.
        const auto readsOf = [&](auto change) {
            lib.tags.readsStarted = 0;
            change();
            return lib.tags.readsStarted.load();
        };
        QCOMPARE(readsOf([&] { lib.scan(true); }), 0);
        QCOMPARE(lib.state().tracks, opened.tracks);
        // No tag is prepared for d.mp3, yet the attempt to read it counts, so a new file costs one
        // read with or without a tag.
        QCOMPARE(readsOf([&] {
            lib.file(u"d.mp3"_s);
            lib.scan();
        }),
            1);
        QCOMPARE(lib.state().tracks.size(), 4);
        QCOMPARE(readsOf([&] {
            lib.tags.tags.insert(u"b.mp3"_s, tag(u"B again"_s, std::nullopt, std::nullopt, {front}));
            // The new time makes b count as changed. Inserting the tag alone would have no effect,
            // as the forced scan above read nothing from unchanged files.
            lib.file(u"b.mp3"_s, "audio", 1700000009000);
            lib.scan();
        }),
            1);
        QCOMPARE(lib.track(u"B again"_s).path, u"b.mp3"_s);
        const QString cover = lib.root + u'/' + *lib.track(u"C"_s).artworkPath;
        QVERIFY(QFile::remove(cover));
        // The audio file is unchanged, so the missing cover is the only reason for this read. One
        // read is expected although A and B carry the same picture bytes, and it must bring C's
        // cover back.
        QCOMPARE(readsOf([&] { lib.scan(true); }), 1);
        QVERIFY(QFileInfo::exists(lib.root + u'/' + *lib.track(u"C"_s).artworkPath));
    }

    void contextIsSanitisedAndDamagedContextRecovered()
    {
        Library lib;
        lib.file(u"a.mp3"_s);
        lib.file(u"b.mp3"_s);
        lib.open();
        const qint64 a = lib.track(u"a"_s).id;
        QCoro::waitFor(lib.library->createPlaylist(u"P"_s, {a}));
        const qint64 playlistId = lib.state().playlists.constFirst().id;
        LibraryContext context = lib.state().context;
        // No track has the id 9999. The index 2 points at b, behind that unknown id, so dropping
        // the id has to move the index as well.
        context.queueIds = {a, 9999, lib.track(u"b"_s).id};
        context.currentIndex = 2;
        context.scope = PlaybackScope::forPlaylist(playlistId);
        QCoro::waitFor(lib.library->updateContext(context));
        // The scope names this playlist, so deleting it must set the scope back to all tracks;
        // otherwise playback would refer to a playlist that is gone.
        QCoro::waitFor(lib.library->deletePlaylists({playlistId}));
        QCOMPARE(lib.state().context.scope, PlaybackScope::allTracks());

        // Reopening sanitises the stored queue.
        QCoro::waitFor(lib.library->onStorageChanged(std::nullopt));
        QCOMPARE(lib.state(), LibraryState {});
        lib.open();
        QCOMPARE(lib.state().context.queueIds, (QList<qint64> {a, lib.track(u"b"_s).id}));
        // The queue went from a, 9999, b to a, b. The current track is still b, now at index 1
        // instead of 2.
        QCOMPARE(lib.state().context.currentIndex, 1);

        // A damaged context file opens with the default context and is kept aside.
        QCoro::waitFor(lib.library->onStorageChanged(std::nullopt));
        test::writeFile(lib.root + u"/.corvan/context.json"_s, "{\"queueIds\": [1,");
        // ignoreMessage() also expects the message: the test fails if it never arrives. Both are
        // registered before open(), which is where they are logged.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(u"^Context load failed: "_s));
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(u"^Corrupt file moved aside: "_s));
        lib.open();
        // The tracks live in the database, so a damaged context costs the queue but not the
        // library.
        QCOMPARE(lib.state().tracks.size(), 2);
        QVERIFY(lib.state().context.queueIds.isEmpty());
        QCOMPARE(QDir(lib.root + u"/.corvan"_s).entryList({u"context.json.corrupt-*"_s}).size(), 1);
    }

    // The context file is written in the background, maybe after the drive went away: it makes the meta
    // folder inside a storage folder that is there, never the storage folder itself.
    void contextFileNeverCreatesAStorageFolder()
    {
        test::TestDirs dirs;
        // The store is used directly, without a controller, so its exception reaches the test
        // instead of being handled on the way.
        const LibraryContextStore store;
        LibraryContext context;
        context.queueIds = {3, 1, 2};
        const QString gone = dirs.path(u"unplugged"_s);
        QVERIFY_THROWS_EXCEPTION(FileSystemError, store.save(gone, context));
        QVERIFY(!QFileInfo::exists(gone));

        const QString root = dirs.makeFolder(u"music"_s);
        store.save(root, context);
        QVERIFY(QFileInfo(root + u"/.corvan/context.json"_s).isFile());
        // The order 3, 1, 2 is on purpose unsorted: the queue must come back in the order it was
        // saved.
        QCOMPARE(store.load(root).queueIds, context.queueIds);
    }

    // Playback saves its part of the context when the library publishes new tracks, during that very
    // notification. The file must then hold that newer context too, not the one published before it.
    void contextSavedWhileAReloadIsAnnouncedReachesTheFile()
    {
        Library lib;
        lib.file(u"a.mp3"_s);
        lib.open();
        bool saved = false;
        connect(lib.library.get(), &LibraryController::stateChanged, this,
            [&](const LibraryState& previous, const LibraryState& next) {
                // Reacts once, when the scan raises the number of tracks from 1 to 2.
                // updateContext() changes the state too, and the flag keeps the handler from
                // answering its own change.
                if (!saved && previous.tracks.size() != next.tracks.size()) {
                    saved = true;
                    LibraryContext context = next.context;
                    context.volume = 0.25;
                    // The task is not awaited. A QCoro task starts running at once, so the new
                    // volume is set while the reload is still being announced, which is the
                    // overlap under test.
                    QCoro::Task<> update = lib.library->updateContext(context);
                }
            });
        lib.file(u"b.mp3"_s);
        lib.scan();
        QVERIFY(saved);
        QCOMPARE(lib.state().context.volume, std::optional(0.25));
        // Waits for the background writes to finish. An older context written after the newer one
        // would show here as a missing volume.
        QCoro::waitFor(lib.library->whenContextSaved());
        // 0.25 has an exact binary form, so comparing it as text is reliable.
        QCOMPARE(test::dump(test::readJson(lib.root + u"/.corvan/context.json"_s)["volume"]), u"0.25"_s);
    }

    void storageChangesApplyInOrder()
    {
        Library lib;
        QList<StorageInfo> storages;
        for (const QString& name : {u"one"_s, u"two"_s, u"three"_s}) {
            const QString root = lib.dirs.makeFolder(name);
            // lib.file() writes below the library's own root, so these files are written directly.
            // Each is named after its storage, which lets the title show which folder was scanned.
            test::writeFile(root + u"/" + name + u".mp3"_s, "audio");
            storages.append(test::storage(name, root));
        }
        QSignalSpy states(lib.library.get(), &LibraryController::stateChanged);
        // The first two tasks are started and not waited for, so the third change is requested
        // while they may still be running. Waiting for the last must be enough for all three.
        auto first = lib.library->onStorageChanged(storages.at(0));
        auto second = lib.library->onStorageChanged(storages.at(1));
        QCoro::waitFor(lib.library->onStorageChanged(storages.at(2)));
        QCOMPARE(lib.state().storage, std::optional(storages.at(2)));
        QCOMPARE(lib.state().tracks.constFirst().title, u"three"_s);
        QStringList opened;
        // A storage can announce several states while it opens, so repeated ids are folded into
        // one. The second signal argument is the new state.
        for (const QList<QVariant>& change : std::as_const(states)) {
            const auto next = change.at(1).value<LibraryState>();
            if (next.storage && (opened.isEmpty() || opened.last() != next.storage->id)) {
                opened.append(next.storage->id);
            }
        }
        // A change that is soon overtaken is still carried out, in the order of the calls, and not
        // skipped in favour of the last.
        QCOMPARE(opened, (QStringList {u"one"_s, u"two"_s, u"three"_s}));
        for (const StorageInfo& storage : std::as_const(storages)) {
            QVERIFY(QFileInfo::exists(storage.path + u"/.corvan/db/library.sqlite"_s));
        }
    }

    void unwritableMetaFolderFailsTheChange()
    {
        Library lib;
        lib.file(u"a.mp3"_s);
        lib.open();
        const LibraryState before = lib.state();
        const QString other = lib.dirs.makeFolder(u"other"_s);
        // A plain file with the folder's name keeps the folder from being created, whatever rights
        // the user running the test has.
        test::writeFile(other + u"/.corvan"_s, "a file where the meta folder belongs");
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(u"^Storage change failed: "_s));
        QCoro::waitFor(lib.library->onStorageChanged(test::storage(u"O"_s, other)));
        // The failed change ends without an exception and leaves the earlier storage open, its
        // tracks included, not a half-opened new one.
        QCOMPARE(lib.state(), before);

        // The kernel lets nobody create files in /proc/self, not even root, so this works where
        // removing write permission would not.
        QVERIFY_THROWS_EXCEPTION(
            FileSystemError, LibraryController::_verifyDbDirectoryWritable(u"/proc/self"_s));
        // The macro above checks the exception's type alone; calling again in a try block gives
        // access to its message.
        try {
            LibraryController::_verifyDbDirectoryWritable(u"/proc/self"_s);
        } catch (const FileSystemError& error) {
            QVERIFY(error.message().startsWith(u"Storage metadata directory is not writable"_s));
        }
    }

    void playlistEditing()
    {
        Library lib(true);
        lib.file(u"a.mp3"_s);
        lib.file(u"b.mp3"_s);
        lib.file(u"c.mp3"_s);
        lib.open();
        const Track a = lib.track(u"a"_s);
        const Track b = lib.track(u"b"_s);
        const Track c = lib.track(u"c"_s);
        {
            // c loses its uid, as if it came from an old database.
            auto db = lib.database();
            Track bare = c;
            // Without a uid there is nothing other devices could recognise c by, so c matters for
            // what the outbox may contain further down.
            bare.trackUid.clear();
            QList<Track> batch {bare};
            db->putTracks(batch);
        }
        QCoro::waitFor(lib.library->refreshStateFromDb());
        QCoro::waitFor(lib.library->markOutboxSent([&] {
            QList<qint64> ids;
            for (const OutboxEntry& e : QCoro::waitFor(lib.library->pendingOutbox(u"S"_s, u"V"_s))) {
                ids.append(e.id);
            }
            return ids;
        }()));

        QCoro::waitFor(lib.library->createPlaylist(u"Mix"_s, {a.id, c.id, b.id}));
        // Three tracks are added but two item records appear, as c has no uid to send. The
        // playlist's own record comes first, because the items refer to it.
        QCOMPARE(lib.outboxTypes(),
            (QStringList {u"playlist_upsert"_s, u"playlist_item_add"_s, u"playlist_item_add"_s}));
        const QList<OutboxEntry> created = QCoro::waitFor(lib.library->pendingOutbox(u"S"_s, u"V"_s));
        // Both additions carry the same time, so the order between them cannot come from
        // createdAt.
        QCOMPARE(created.at(1).createdAt, created.at(2).createdAt);
        Playlist mix = lib.state().playlists.constFirst();
        QCOMPARE(mix.entries.size(), 3);

        // Adding only tracks already held changes nothing, not even updatedAt.
        QCoro::waitFor(lib.library->addTracksToPlaylist(mix.id, {a.id, b.id}));
        // Compares the whole playlist, so a silent change of updatedAt or of an entry would show.
        QCOMPARE(lib.state().playlists.constFirst(), mix);

        // Removing by a track whose id changed still finds the entry through its uid.
        {
            auto db = lib.database();
            Playlist stale = *db->playlist(mix.id);
            // 4242 is no track's id, while the entry keeps a's uid. The removal below passes a.id,
            // so it has to look up that track's uid to find the entry.
            stale.entries[0].trackId = 4242;
            QList<Playlist> batch {stale};
            db->putPlaylists(batch);
        }
        QCoro::waitFor(lib.library->refreshStateFromDb());
        QCoro::waitFor(lib.library->removeTracksFromPlaylist(mix.id, {a.id}));
        mix = lib.state().playlists.constFirst();
        QCOMPARE(mix.entries.size(), 2);
        // The record names the track by uid, not by the local id, and it is a's uid although the
        // entry held 4242.
        QCOMPARE(lib.outboxPayloads(u"playlist_item_remove"_s).constLast()["track_uid"].get<std::string>(),
            toStd(a.trackUid));

        QCoro::waitFor(lib.library->renamePlaylist(mix.id, u"Renamed"_s));
        QCOMPARE(lib.state().playlists.constFirst().name, u"Renamed"_s);
        QCOMPARE(lib.outboxPayloads(u"playlist_upsert"_s).constLast()["name"].get<std::string>(), "Renamed");
    }

    void deletingTracksDeletesFilesAndEntries()
    {
        Library lib(true);
        const QString aPath = lib.file(u"a.mp3"_s);
        lib.file(u"b.mp3"_s);
        lib.open();
        const Track a = lib.track(u"a"_s);
        QCoro::waitFor(lib.library->createPlaylist(u"Mix"_s, {a.id, lib.track(u"b"_s).id}));
        // Remembered to show that an entry lost through a track's deletion does not count as an
        // edit of the playlist: updatedAt stays the same.
        const Timestamp updatedAt = lib.state().playlists.constFirst().updatedAt;

        QCoro::waitFor(lib.library->deleteTracks({a.id}));
        QVERIFY(!QFileInfo::exists(aPath));
        QCOMPARE(lib.state().tracks.size(), 1);
        const Playlist mix = lib.state().playlists.constFirst();
        QCOMPARE(mix.entries.size(), 1);
        QCOMPARE(mix.updatedAt, updatedAt);
        const QList<Json> deletes = lib.outboxPayloads(u"track_delete"_s);
        QCOMPARE(deletes.size(), 1);
        QCOMPARE(deletes.constFirst()["track_uid"].get<std::string>(), toStd(a.trackUid));
        // The forced scan that follows finds nothing to bring back.
        QTRY_VERIFY(!lib.state().isScanning);
        QCOMPARE(lib.state().tracks.size(), 1);

        // A track deleted while a scan reads tags stays deleted: the scan does not write back its
        // snapshot of it, nor announce it to the other devices.
        lib.file(u"c.mp3"_s);
        lib.tags.tags.insert(u"b.mp3"_s, tag(u"b, retagged"_s));  // the scan would announce the change
        lib.tags.hold = true;
        // Taken before the scan starts, so the wait below reacts to this scan's read and not to
        // earlier ones.
        const int readsBefore = lib.tags.readsStarted;
        auto scanning = lib.library->scanIfNeeded(true);
        // Once a read has begun, the scan is held with b still among its tracks. Deleting b
        // earlier would not test the overlap.
        QTRY_VERIFY(lib.tags.readsStarted > readsBefore);
        // A copy is needed here, since b's uid is looked for in the outbox after the track has
        // left the state.
        const Track b = lib.track(u"b"_s);
        // This wait ends while the reader is still held, so the deletion does not depend on the
        // scan finishing first.
        QCoro::waitFor(lib.library->deleteTracks({b.id}));
        // Lets the reader go before waiting for the scan; the other way round the wait would never
        // end.
        lib.tags.hold = false;
        QCoro::waitFor(std::move(scanning));
        QTRY_VERIFY(!lib.state().isScanning);
        QCOMPARE(lib.state().tracks.size(), 1);
        QCOMPARE(lib.state().tracks.constFirst().title, u"c"_s);
        // The state could be right while the database still had b, which would then return at the
        // next opening, so the stored records are counted too.
        QVERIFY(lib.database()->allTracksInDatabaseOrder().size() == 1);
        // The last word on the deleted track, as the other devices will hear it, is its deletion.
        QString lastForB;
        // Walks the entries in sending order and keeps the last type that names b, so an upsert
        // placed behind the deletion would be caught.
        for (const OutboxEntry& entry : QCoro::waitFor(lib.library->pendingOutbox(u"S"_s, u"V"_s))) {
            if (parseJson(entry.payloadJson.toUtf8())["track_uid"] == toStd(b.trackUid)) {
                lastForB = entry.opType;
            }
        }
        QCOMPARE(lastForB, u"track_delete"_s);
    }

    void orderedTracksForPlaylistScope()
    {
        Library lib;
        lib.file(u"a.mp3"_s);
        lib.file(u"b.mp3"_s);
        lib.open();
        const Track a = lib.track(u"a"_s);
        const Track b = lib.track(u"b"_s);
        Playlist playlist;
        playlist.playlistUid = u"p"_s;
        playlist.name = u"P"_s;
        // The entries were added at 1, 3 and 2 microseconds. a is found by its id, b only by its
        // uid because its id is -1, and the third by neither.
        playlist.entries = {{fromMicros(1), a.id, a.trackUid}, {fromMicros(3), -1, b.trackUid},
            {fromMicros(2), 777, u"gone"_s}};
        {
            auto db = lib.database();
            QList<Playlist> batch {playlist};
            db->putPlaylists(batch);
            // The id is given out while storing and written back into the batch, so it is copied
            // from there to name the scope.
            playlist.id = batch.constFirst().id;
        }
        QCoro::waitFor(lib.library->refreshStateFromDb());
        QList<qint64> ids;
        for (const Track& t : lib.library->orderedTracksForScope(PlaybackScope::forPlaylist(playlist.id))) {
            ids.append(t.id);
        }
        // Newest addition first: b at 3, then a at 1. The entry at 2 matches no track and is left
        // out without disturbing the rest.
        QCOMPARE(ids, (QList<qint64> {b.id, a.id}));
        // An unknown playlist falls back to all tracks instead of an empty list.
        QCOMPARE(lib.library->orderedTracksForScope(PlaybackScope::forPlaylist(9999)), lib.state().tracks);
    }

    void initialMergeSnapshotAndSyncState()
    {
        Library lib;
        lib.file(u"a.mp3"_s);
        lib.file(u"b.mp3"_s);
        lib.open();
        const Track a = lib.track(u"a"_s);
        QCoro::waitFor(lib.library->createPlaylist(u"P"_s, {a.id}));
        {
            // b's file is not on this device; the playlist entry has lost its uid.
            auto db = lib.database();
            Track b = *db->track(lib.track(u"b"_s).id);
            // b is on record without a file here, so the snapshot is expected to leave it out.
            b.hasLocalFile = false;
            Playlist p = db->allPlaylists().constFirst();
            p.entries[0].trackUid.reset();
            QList<Track> tracks {b};
            QList<Playlist> playlists {p};
            db->putTracks(tracks);
            db->putPlaylists(playlists);
        }
        QCoro::waitFor(lib.library->refreshStateFromDb());
        QVERIFY(lib.outboxTypes().isEmpty());

        // Only this copy is linked. The controller's own storage is not, which is why creating the
        // playlist recorded nothing.
        StorageInfo linked = lib.storage;
        linked.linkedVaultId = u"V"_s;
        QCoro::waitFor(lib.library->enqueueInitialMergeSnapshot(linked));
        // One track record, for a, followed by the playlist and then its entry, so that whatever
        // an entry refers to is sent before it.
        QCOMPARE(lib.outboxTypes(),
            (QStringList {u"track_upsert"_s, u"playlist_upsert"_s, u"playlist_item_add"_s}));
        // The entry had lost its uid, so the snapshot must take it from the track that the entry's
        // id points to.
        QCOMPARE(lib.outboxPayloads(u"playlist_item_add"_s).constFirst()["track_uid"].get<std::string>(),
            toStd(a.trackUid));
        // No server storage is named in this call, and the entries for V are removed all the same.
        QCoro::waitFor(lib.library->clearOutboxForStorage(u"S"_s, QString()));
        QVERIFY(lib.outboxTypes().isEmpty());

        QCoro::waitFor(lib.library->saveSyncState(5, u"D"_s, u"S"_s, u"V"_s));
        // Same device, storage and server storage as the line before, so the cursor moves from 5
        // to 9 in one record. The next two lines each change one part of that key and must not
        // touch it.
        QCoro::waitFor(lib.library->saveSyncState(9, u"D"_s, u"S"_s, u"V"_s));
        QCoro::waitFor(lib.library->saveSyncState(1, u"D"_s, u"S"_s, u"W"_s));
        QCoro::waitFor(lib.library->saveSyncState(1, u"other"_s, u"S"_s, u"V"_s));
        const auto state = QCoro::waitFor(lib.library->getSyncState(u"D"_s, u"S"_s, u"V"_s));
        QCOMPARE(state->lastCursor, 9);
        QVERIFY(state->lastSyncAt && !state->lastError);
        // Clears by device and storage across server storages, so the record for W goes as well,
        // while that of the other device stays.
        QCoro::waitFor(lib.library->clearSyncStateForStorageDevice(u"D"_s, u"S"_s));
        QVERIFY(!QCoro::waitFor(lib.library->getSyncState(u"D"_s, u"S"_s, u"W"_s)));
        QVERIFY(QCoro::waitFor(lib.library->getSyncState(u"other"_s, u"S"_s, u"V"_s)));
    }
};

}  // namespace corvan

// storageChangesApplyInOrder() reads LibraryState back out of the QVariants that QSignalSpy
// records, which works through the metatype.
Q_DECLARE_METATYPE(corvan::LibraryState)
QTEST_GUILESS_MAIN(corvan::TestLibraryController)
#include "test_library_controller.moc"
