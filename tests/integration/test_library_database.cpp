// The per-storage database on real SQLite files.
#include "test_support.h"

#include "core/json.h"
#include "core/sqlite.h"
#include "services/library_database.h"

using namespace Qt::StringLiterals;

namespace corvan {

class TestLibraryDatabase : public QObject {
    Q_OBJECT

private:
    static Track track(const QString& uid, qint64 addedMicros = 0)
    {
        Track t;
        t.trackUid = uid;
        t.path = uid + u".mp3"_s;
        t.title = uid;
        t.addedAt = fromMicros(addedMicros);
        return t;
    }

    // An outbox entry of storage "S" for server storage "V" about `item` ("playlist/track" for entries).
    static OutboxEntry outboxEntry(
        const QString& type, const QString& item, const QString& version, qint64 micros)
    {
        Json payload = Json::object();
        if (type.startsWith(u"track_"_s)) {
            payload["track_uid"] = toStd(item);
        } else if (type.startsWith(u"playlist_item"_s)) {
            payload["playlist_uid"] = toStd(item.section(u'/', 0, 0));
            payload["track_uid"] = toStd(item.section(u'/', 1, 1));
        } else {
            payload["playlist_uid"] = toStd(item);
        }
        payload["v"] = toStd(version);
        OutboxEntry entry;
        entry.localStorageId = u"S"_s;
        entry.vaultId = u"V"_s;
        entry.opType = type;
        entry.payloadJson = QString::fromUtf8(compactJson(payload));
        entry.createdAt = fromMicros(micros);
        return entry;
    }

private Q_SLOTS:
    void recordsRoundTripWithAbsentFields()
    {
        test::TestDirs dirs;
        auto db = LibraryDatabase::open(dirs.makeFolder(u"db"_s));
        Track full = track(u"uid-1"_s, 1741165620123456);
        full.artist = u"Ärtist 歌手"_s;
        full.artworkPath = u".corvan/covers/x.jpg"_s;
        full.contentSha256 = QString(64, u'a');
        full.durationMs = 1045;
        full.format = u"mp3"_s;
        full.hasLocalFile = false;
        full.modifiedAt = fromMillis(1700000000123);
        full.size = 4096;
        full.storageReady = false;
        Track bare;  // no optional field, empty texts
        QList<Track> batch {full, bare};
        db->putTracks(batch);
        QVERIFY(batch.at(0).id > 0 && batch.at(1).id > batch.at(0).id);

        // Reopened from disk: every field as written; microseconds kept.
        db.reset();
        db = LibraryDatabase::open(dirs.path(u"db"_s));
        QCOMPARE(db->track(batch.at(0).id), std::optional(batch.at(0)));
        const Track readBare = *db->track(batch.at(1).id);
        QCOMPARE(readBare, batch.at(1));
        QCOMPARE(readBare.artist, std::nullopt);
        QVERIFY(readBare.title.isEmpty() && readBare.path.isEmpty() && readBare.trackUid.isEmpty());

        Playlist playlist;
        playlist.name = u"Mix"_s;
        playlist.playlistUid = u"p-1"_s;
        playlist.createdAt = fromMicros(5);
        playlist.entries = {{fromMicros(7), batch.at(0).id, u"uid-1"_s}, {fromMicros(8), -1, std::nullopt}};
        QList<Playlist> playlists {playlist};
        db->putPlaylists(playlists);
        const Playlist read = *db->playlist(playlists.at(0).id);
        QCOMPARE(read, playlists.at(0));
        QCOMPARE(read.updatedAt, epochTimestamp);
    }

    void putReplacesByIdAndRefusesADuplicateUid()
    {
        test::TestDirs dirs;
        auto db = LibraryDatabase::open(dirs.makeFolder(u"db"_s));
        QList<Track> first {track(u"a"_s), track(u"b"_s)};
        db->putTracks(first);
        first[0].title = u"renamed"_s;
        QList<Track> replace {first.at(0)};
        db->putTracks(replace);
        QCOMPARE(db->track(first.at(0).id)->title, u"renamed"_s);

        // A new record with an existing uid fails the whole batch and removes nothing.
        QList<Track> clash {track(u"c"_s), track(u"a"_s)};
        QVERIFY_THROWS_EXCEPTION(SqliteError, db->putTracks(clash));
        QCOMPARE(db->allTracks().size(), 2);
        QVERIFY(!db->trackByUid(u"c"_s).has_value());
        QCOMPARE(db->trackByUid(u"a"_s)->title, u"renamed"_s);

        // Inside one outer transaction the failure rolls back everything written before it.
        {
            LibraryDatabase::WriteTransaction transaction(*db);
            QList<Track> fine {track(u"d"_s)};
            db->putTracks(fine);
            QList<Playlist> twins {{0, {}, {}, u"x"_s, u"same"_s, {}}, {0, {}, {}, u"y"_s, u"same"_s, {}}};
            QVERIFY_THROWS_EXCEPTION(SqliteError, db->putPlaylists(twins));
        }
        QVERIFY(!db->trackByUid(u"d"_s).has_value());
        QVERIFY(db->allPlaylists().isEmpty());

        // Records without a uid do not meet each other in the unique index.
        QList<Track> anonymous {track(QString()), track(QString())};
        db->putTracks(anonymous);
        QCOMPARE(db->allTracks().size(), 4);
    }

    void queriesSortAndFilter()
    {
        test::TestDirs dirs;
        auto db = LibraryDatabase::open(dirs.makeFolder(u"db"_s));
        QList<Track> tracks {track(u"old"_s, 100), track(u"new"_s, 300), track(u"mid"_s, 200)};
        tracks[0].hasLocalFile = false;
        tracks[0].contentSha256 = u"c1"_s;
        tracks[1].hasLocalFile = false;
        tracks[1].contentSha256 = u"c1"_s;
        tracks[2].hasLocalFile = false;
        db->putTracks(tracks);

        QStringList newestFirst;
        for (const Track& t : db->allTracks()) {
            newestFirst.append(t.trackUid);
        }
        QCOMPARE(newestFirst, (QStringList {u"new"_s, u"mid"_s, u"old"_s}));
        QCOMPARE(db->allTracksInDatabaseOrder().constFirst().trackUid, u"old"_s);
        QCOMPARE(db->tracksByContentSha256(u"c1"_s).size(), 2);
        const QList<Track> waiting = db->tracksWaitingForDownload(1);
        QCOMPARE(waiting.size(), 1);
        QCOMPARE(waiting.constFirst().trackUid, u"old"_s);
        QCOMPARE(db->tracks({tracks.at(2).id, 999, tracks.at(0).id}).size(), 2);
    }

    void pendingOutboxGivesTheOldestFiveHundred()
    {
        test::TestDirs dirs;
        auto db = LibraryDatabase::open(dirs.makeFolder(u"db"_s));
        QList<OutboxEntry> entries;
        for (int i = 0; i < 1200; ++i) {
            OutboxEntry entry;
            entry.localStorageId = u"S"_s;
            entry.vaultId = u"V"_s;
            entry.opType = u"track_delete"_s;
            entry.payloadJson = u"{\"n\":%1}"_s.arg(i);
            entry.createdAt = fromMicros(1000 + i / 100);  // batches of 100 share a time
            entries.append(entry);
        }
        OutboxEntry elsewhere = entries.constFirst();
        elsewhere.vaultId = u"W"_s;
        elsewhere.createdAt = fromMicros(1);
        entries.append(elsewhere);
        db->putOutboxEntries(entries);

        const QList<OutboxEntry> pending = db->pendingOutbox(u"S"_s, u"V"_s, 500);
        QCOMPARE(pending.size(), 500);
        QCOMPARE(pending.constFirst().payloadJson, u"{\"n\":0}"_s);
        QCOMPARE(pending.constLast().payloadJson, u"{\"n\":499}"_s);
        QCOMPARE(db->pendingOutbox(u"S"_s, u"W"_s, 500).size(), 1);

        db->deleteOutboxEntries({pending.at(0).id, pending.at(1).id, 999999});
        QCOMPARE(db->pendingOutbox(u"S"_s, u"V"_s, 500).constFirst().payloadJson, u"{\"n\":2}"_s);
        db->deleteOutboxForStorage(u"S"_s);
        QVERIFY(db->pendingOutbox(u"S"_s, u"W"_s, 500).isEmpty());
    }

    // Of the entries not yet sent, the outbox keeps the latest per item (a track, a playlist, a track in a
    // playlist; per storage and server storage). A change of the same kind takes the earlier one's place;
    // a change of kind goes to the end. Ops are "type item version [vault]", sent in turn.
    void outboxKeepsTheLatestChangePerItem_data()
    {
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<QStringList>("pending");
        QTest::addRow("an upsert replaces an upsert in its place")
            << QStringList {u"track_upsert t1 1"_s, u"track_upsert t2 1"_s, u"track_upsert t1 2"_s}
            << QStringList {u"track_upsert t1 2"_s, u"track_upsert t2 1"_s};
        QTest::addRow("a delete goes after what named the track")
            << QStringList {u"track_upsert t1 1"_s, u"playlist_item_add p1/t1 1"_s, u"track_delete t1 1"_s}
            << QStringList {u"playlist_item_add p1/t1 1"_s, u"track_delete t1 1"_s};
        QTest::addRow("a removal replaces the addition")
            << QStringList {u"playlist_item_add p1/t1 1"_s, u"playlist_upsert p1 1"_s,
                   u"playlist_item_remove p1/t1 1"_s, u"playlist_upsert p1 2"_s}
            << QStringList {u"playlist_upsert p1 2"_s, u"playlist_item_remove p1/t1 1"_s};
        QTest::addRow("other items, playlists and server storages stay")
            << QStringList {u"track_upsert t1 1"_s, u"playlist_upsert t1 1"_s, u"playlist_item_add t1/t1 1"_s,
                   u"track_upsert t1 2 W"_s, u"track_upsert t2 1"_s}
            << QStringList {u"track_upsert t1 1"_s, u"playlist_upsert t1 1"_s, u"playlist_item_add t1/t1 1"_s,
                   u"track_upsert t2 1"_s};
    }

    void outboxKeepsTheLatestChangePerItem()
    {
        QFETCH(QStringList, ops);
        QFETCH(QStringList, pending);
        test::TestDirs dirs;
        auto db = LibraryDatabase::open(dirs.makeFolder(u"db"_s));
        qint64 time = 1000;
        for (const QString& op : std::as_const(ops)) {
            const QStringList parts = op.split(u' ');
            QList<OutboxEntry> entries {outboxEntry(parts.at(0), parts.at(1), parts.at(2), time++)};
            if (parts.size() > 3) {
                entries.first().vaultId = parts.at(3);
            }
            db->putOutboxEntries(entries);
        }
        QStringList found;
        for (const OutboxEntry& entry : db->pendingOutbox(u"S"_s, u"V"_s, 500)) {
            const Json payload = Json::parse(entry.payloadJson.toStdString());
            QString item = fromStd(payload.value("playlist_uid", std::string()));
            const QString track = fromStd(payload.value("track_uid", std::string()));
            item = item.isEmpty()                             ? track
                : entry.opType.startsWith(u"playlist_item"_s) ? item + u'/' + track
                                                              : item;
            found.append(entry.opType + u' ' + item + u' ' + fromStd(payload.value("v", std::string())));
        }
        QCOMPARE(found, pending);
    }

    // An entry read by a pass that is still out is replaced all the same: the pass's acknowledgement names
    // the old entry only, so the newer change is still pending afterwards.
    void outboxReplacesAnEntryInFlight()
    {
        test::TestDirs dirs;
        auto db = LibraryDatabase::open(dirs.makeFolder(u"db"_s));
        QList<OutboxEntry> first {outboxEntry(u"track_upsert"_s, u"t1"_s, u"1"_s, 1000)};
        db->putOutboxEntries(first);
        const QList<OutboxEntry> sent = db->pendingOutbox(u"S"_s, u"V"_s, 500);
        QList<OutboxEntry> later {outboxEntry(u"track_upsert"_s, u"t1"_s, u"2"_s, 2000)};
        db->putOutboxEntries(later);
        db->deleteOutboxEntries({sent.constFirst().id});
        const QList<OutboxEntry> left = db->pendingOutbox(u"S"_s, u"V"_s, 500);
        QCOMPARE(left.size(), 1);
        QVERIFY(left.constFirst().payloadJson.contains(u"\"v\":\"2\""_s));
    }

    // A database written before the outbox knew its items gets them when opened: its old entries are
    // replaced by new ones for the same track, and it opens as before.
    void outboxOfAnOlderDatabase()
    {
        test::TestDirs dirs;
        const QString folder = dirs.makeFolder(u"db"_s);
        {
            SqliteDatabase old
                = SqliteDatabase::open(folder + u'/' + QString::fromLatin1(LibraryDatabase::fileName));
            old.exec(
                "CREATE TABLE outbox_entry (id INTEGER PRIMARY KEY AUTOINCREMENT, attempts INTEGER, "
                "created_at INTEGER, last_attempt_at INTEGER, local_storage_id TEXT, op_type TEXT, "
                "payload_json TEXT, status INTEGER, vault_id TEXT); "
                "INSERT INTO outbox_entry (created_at, local_storage_id, op_type, payload_json, vault_id) "
                "VALUES (1, 'S', 'track_upsert', '{\"track_uid\":\"t1\",\"v\":\"0\"}', 'V'), "
                "(2, 'S', 'track_upsert', '{\"track_uid\":\"t1\",\"v\":\"1\"}', 'V'), "
                "(3, 'S', 'track_upsert', 'not json', 'V'); PRAGMA user_version=1;");
        }
        auto db = LibraryDatabase::open(folder);
        QCOMPARE(db->pendingOutbox(u"S"_s, u"V"_s, 500).size(), 3);
        QList<OutboxEntry> later {outboxEntry(u"track_upsert"_s, u"t1"_s, u"2"_s, 5)};
        db->putOutboxEntries(later);
        const QList<OutboxEntry> left = db->pendingOutbox(u"S"_s, u"V"_s, 500);
        QCOMPARE(left.size(), 2);
        QVERIFY(left.at(0).payloadJson.contains(u"\"v\":\"2\""_s));
        QCOMPARE(left.at(1).payloadJson, u"not json"_s);
    }

    void oneSyncStatePerTriple()
    {
        test::TestDirs dirs;
        auto db = LibraryDatabase::open(dirs.makeFolder(u"db"_s));
        SyncStateEntity state {0, u"D"_s, 5, std::nullopt, std::nullopt, u"S"_s, u"V"_s};
        db->putSyncState(state);
        SyncStateEntity twin {0, u"D"_s, 9, std::nullopt, std::nullopt, u"S"_s, u"V"_s};
        QVERIFY_THROWS_EXCEPTION(SqliteError, db->putSyncState(twin));
        QCOMPARE(db->syncState(u"V"_s, u"D"_s, u"S"_s)->lastCursor, 5);
        QVERIFY(!db->syncState(u"V"_s, u"other"_s, u"S"_s).has_value());
    }

    // The event loop's connection never moves the log into the database; a worker's checkpoint does, and
    // then starts the log afresh itself, so that a commit on the loop never has to sync a new log's
    // header. Nothing written is lost on the way.
    void checkpointsRestartTheLogOnTheWorker()
    {
        test::TestDirs dirs;
        const QString dir = dirs.makeFolder(u"db"_s);
        const std::unique_ptr<LibraryDatabase> loop = LibraryDatabase::open(dir);
        loop->leaveCheckpointsToWorkers();
        QList<Track> tracks;
        for (int i = 0; i < 2000; ++i) {
            tracks.append(track(u"t%1"_s.arg(i), i));
        }
        loop->putTracks(tracks);
        SqliteDatabase raw = SqliteDatabase::open(dir + u"/library.sqlite"_s);
        // The log's length in pages (a passive checkpoint tells it, moving what it can).
        const auto logFrames = [&raw] {
            SqliteStatement result = raw.prepare("PRAGMA wal_checkpoint(PASSIVE)");
            result.step();
            return result.integer(1);
        };
        const qint64 before = logFrames();
        QVERIFY2(before > 20, qPrintable(QString::number(before)));

        LibraryDatabase::open(dir)->checkpoint();
        // What is left in the log is the worker's own commit of one page.
        QCOMPARE(logFrames(), 1);
        QCOMPARE(loop->allTracks().size(), 2000);
        QCOMPARE(LibraryDatabase::open(dir)->allTracks().size(), 2000);
    }

    void newerSchemaIsRefused()
    {
        test::TestDirs dirs;
        const QString dir = dirs.makeFolder(u"db"_s);
        LibraryDatabase::open(dir).reset();
        {
            SqliteDatabase raw = SqliteDatabase::open(dir + u"/library.sqlite"_s);
            raw.exec("PRAGMA user_version=99");
        }
        QVERIFY_THROWS_EXCEPTION(SqliteError, LibraryDatabase::open(dir));
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestLibraryDatabase)
#include "test_library_database.moc"
