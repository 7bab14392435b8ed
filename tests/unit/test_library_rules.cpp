// Pure rules of the library: tag text repair, path rules, context sanitising, wire times, payloads, and
// the context file's format.
#include "test_support.h"

#include "services/library_scanner.h"
#include "state/library_controller.h"

using namespace Qt::StringLiterals;

namespace corvan {

// The rules are called straight on their classes with values built in each test, so no library is
// opened and no files are read. Paths such as /m/Music are plain text here and need not exist.
class TestLibraryRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The damage arises when each byte of UTF-8 text is read as one Latin-1 character. The repair
    // turns the characters back into bytes and decodes them as UTF-8, which is right only if all
    // of them fit and form valid UTF-8.
    void fixMojibake_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The letter é is the bytes C3 A9 in UTF-8, which read as Latin-1 become the two
        // characters given here.
        QTest::newRow("UTF-8 read as Latin-1") << u"Caf\u00C3\u00A9"_s << u"Café"_s;
        QTest::newRow("the pair alone") << u"\u00C3\u00A9"_s << u"\u00E9"_s;
        QTest::newRow("Cyrillic read as Latin-1") << u"\u00D0\u009F\u00D1\u0080\u00D0\u00B8"_s << u"При"_s;
        // D1 could start a two-byte sequence, but the next character, a, is 61 and no continuation
        // byte. The text is not valid UTF-8 and must stay.
        QTest::newRow("genuine Spanish stays") << u"Ma\u00D1ana"_s << u"Ma\u00D1ana"_s;
        QTest::newRow("plain text stays") << u"Hey Jude"_s << u"Hey Jude"_s;
        // The euro sign and the Han characters lie above U+00FF, so they cannot have come from
        // single Latin-1 bytes.
        QTest::newRow("above Latin-1 stays") << u"Ã€ 漢字"_s << u"Ã€ 漢字"_s;
        QTest::newRow("repair trims") << u"  Caf\u00C3\u00A9 "_s << u"Café"_s;
    }

    void fixMojibake()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(LibraryController::_fixMojibake(text), expected);
    }

    // These are two separate checks: broken means the replacement character is present, so
    // information is already lost, while mojibake is only a suspicion raised by certain
    // characters. Ñ raises it, yet the Spanish row above shows that such text may still be left
    // alone.
    void looksBrokenAndMojibake()
    {
        QVERIFY(LibraryController::_looksBroken(u"a\uFFFDb"_s));
        QVERIFY(!LibraryController::_looksBroken(u"Ñ"_s));
        for (const char16_t c :
            {u'\u00C3', u'\u00C2', u'\u00D0', u'\u00D1', u'\u00D8', u'\u00DE', u'\uFFFD'}) {
            QVERIFY(LibraryController::_looksMojibake(QString(QChar(c))));
        }
        QVERIFY(!LibraryController::_looksMojibake(u"é ü ß"_s));
    }

    // The normalized form is relative to the root where possible; the resolved form is the full
    // path. Both are checked from the same input, and both clean up doubled slashes and dots.
    void trackPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("normalized");
        QTest::addColumn<QString>("resolved");
        QTest::newRow("inside the root")
            << u"/m/Music/a//b/../c.mp3"_s << u"/m/Music/"_s << u"a/c.mp3"_s << u"/m/Music/a/c.mp3"_s;
        QTest::newRow("relative") << u"./a/c.mp3"_s << u"/m/Music"_s << u"a/c.mp3"_s << u"/m/Music/a/c.mp3"_s;
        QTest::newRow("outside the root")
            << u"/elsewhere/c.mp3"_s << u"/m/Music"_s << u"/elsewhere/c.mp3"_s << u"/elsewhere/c.mp3"_s;
        // A bare prefix test would take /m/Music2 as lying inside /m/Music. The match has to end
        // at a folder boundary.
        QTest::newRow("sibling with the root's name as prefix")
            << u"/m/Music2/c.mp3"_s << u"/m/Music"_s << u"/m/Music2/c.mp3"_s << u"/m/Music2/c.mp3"_s;
        QTest::newRow("empty") << QString() << u"/m"_s << QString() << QString();
        QTest::newRow("document location")
            << u"content://x/y"_s << u"/m"_s << u"content://x/y"_s << u"content://x/y"_s;
        // Normalizing still removes the dot, but resolving cannot join a path to a document
        // location and hands the input back unchanged.
        QTest::newRow("under a document root")
            << u"a/./b.mp3"_s << u"content://tree"_s << u"a/b.mp3"_s << u"a/./b.mp3"_s;
    }

    void trackPaths()
    {
        QFETCH(QString, path);
        QFETCH(QString, root);
        QFETCH(QString, normalized);
        QFETCH(QString, resolved);
        QCOMPARE(LibraryController::_normalizeTrackPath(path, root), normalized);
        QCOMPARE(LibraryController::_resolveTrackPath(path, root), resolved);
    }

    // Opening a library reads it on a worker and keeps that only when no track needs normalising; the
    // check must see every change the normalisation would make.
    void needsNormalizing_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("title");
        QTest::addColumn<std::optional<QString>>("artist");
        QTest::addColumn<bool>("needs");
        const QString uid = u"1234abcd-5678-4000-8000-000000000000"_s;
        const auto artist = std::optional(u"Artist"_s);
        // This is the baseline that needs nothing. The rows that expect true each spoil one field
        // of it, so a failure points at a single rule.
        QTest::newRow("normal") << u"a/song.mp3"_s << uid << u"Song"_s << artist << false;
        QTest::newRow("no artist") << u"a/song.mp3"_s << uid << u"Song"_s << std::optional<QString>()
                                   << false;
        QTest::newRow("absolute path inside")
            << u"/m/Music/a/song.mp3"_s << uid << u"Song"_s << artist << true;
        QTest::newRow("path with dots") << u"./a/song.mp3"_s << uid << u"Song"_s << artist << true;
        QTest::newRow("no uid") << u"a/song.mp3"_s << QString() << u"Song"_s << artist << true;
        QTest::newRow("untrimmed title") << u"a/song.mp3"_s << uid << u" Song"_s << artist << true;
        QTest::newRow("empty title") << u"a/song.mp3"_s << uid << QString() << artist << true;
        QTest::newRow("mojibake title") << u"a/song.mp3"_s << uid << u"Caf\u00C3\u00A9"_s << artist << true;
        // A missing artist is fine, as the second row shows, but one that is present and blank has
        // to be normalised.
        QTest::newRow("blank artist") << u"a/song.mp3"_s << uid << u"Song"_s << std::optional(u" "_s) << true;
        // A path named after a 64 character content id is accepted as it stands, although no such
        // file exists.
        QTest::newRow("content id path, no file")
            << u"encrypted/"_s + QString(64, u'e') << uid << u"Song"_s << artist << false;
    }

    void needsNormalizing()
    {
        QFETCH(QString, path);
        QFETCH(QString, uid);
        QFETCH(QString, title);
        QFETCH(std::optional<QString>, artist);
        QFETCH(bool, needs);
        Track track;
        track.path = path;
        track.trackUid = uid;
        track.title = title;
        track.artist = artist;
        QCOMPARE(LibraryController::_needsNormalizing(track, u"/m/Music"_s), needs);
    }

    // The saved context may name tracks and playlists that are gone. Only tracks 1 and 2 and
    // playlist 7 exist here, so each other reference must be dropped or replaced.
    void sanitizeContext()
    {
        Track a;
        a.id = 1;
        Track b;
        b.id = 2;
        Playlist p;
        p.id = 7;
        LibraryContext context;
        context.queueIds = {5, 1, 9, 2};
        context.currentIndex = 3;
        context.scope = PlaybackScope::forPlaylist(8);
        context.lastPlayedTrackId = 9;
        context.volume = 0.5;

        const LibraryContext sanitized = LibraryController::_sanitizeContext(context, {a, b}, {p});
        QCOMPARE(sanitized.queueIds, (QList<qint64> {1, 2}));
        // Index 3 pointed at track 2. With 5 and 9 removed the queue has two entries, and track 2
        // now stands at index 1, which is also the last valid position.
        QCOMPARE(sanitized.currentIndex, 1);
        QCOMPARE(sanitized.scope, PlaybackScope::allTracks());
        // Track 9 is unknown, so the last played track is cleared and not replaced by another.
        QCOMPARE(sanitized.lastPlayedTrackId, std::nullopt);
        QCOMPARE(sanitized.volume, std::optional(0.5));

        context.scope = PlaybackScope::forPlaylist(7);
        context.queueIds = {};
        context.currentIndex = 4;
        const LibraryContext kept = LibraryController::_sanitizeContext(context, {a}, {p});
        QCOMPARE(kept.scope, PlaybackScope::forPlaylist(7));
        // An empty queue resets the index to 0, while the playlist scope is kept because playlist
        // 7 exists.
        QCOMPARE(kept.currentIndex, 0);
    }

    // Each row is read and written back, and the result is compared as text, so key order and
    // number format are part of what is fixed here.
    void contextFile_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("expected");  // the context written back, compact
        // Missing keys take their defaults. An unset volume is left out of the output, whereas an
        // unset hash or track id is written as null.
        QTest::newRow("empty object")
            << QByteArray("{}")
            << uR"({"lastHash":null,"repeatMode":"all","shuffleEnabled":false,"scope":{"type":"all","playlistId":null},"queueIds":[],"currentIndex":0,"lastPlayedTrackId":null})"_s;
        // Queue entries that are not whole numbers are skipped one by one, so 4, "x", 5.5, 6
        // becomes 4, 6. The volume read as 1 is written as 1.0.
        QTest::newRow("full")
            << QByteArray(
                   R"({"lastHash":"h","repeatMode":"one","shuffleEnabled":true,"scope":{"type":"playlist","playlistId":3},"queueIds":[4,"x",5.5,6],"currentIndex":1,"lastPlayedTrackId":6,"volume":1})")
            << uR"({"lastHash":"h","repeatMode":"one","shuffleEnabled":true,"scope":{"type":"playlist","playlistId":3},"queueIds":[4,6],"currentIndex":1,"lastPlayedTrackId":6,"volume":1.0})"_s;
        QTest::newRow("unknown names mean all, all drops the playlist")
            << QByteArray(R"({"repeatMode":"shuffle","scope":{"type":"all","playlistId":3}})")
            << uR"({"lastHash":null,"repeatMode":"all","shuffleEnabled":false,"scope":{"type":"all","playlistId":null},"queueIds":[],"currentIndex":0,"lastPlayedTrackId":null})"_s;
    }

    void contextFile()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        QCOMPARE(test::dump(LibraryContext::fromJson(parseJson(json)).toJson()), expected);
    }

    // A field of the wrong type rejects the whole context, unlike a bad entry inside queueIds,
    // which is only skipped. Each text is valid JSON, so it is the types that fail and not the
    // syntax.
    void contextFileRejectsWrongTypes()
    {
        for (const char* json : {R"({"shuffleEnabled":"yes"})", R"({"queueIds":{}})",
                 R"({"currentIndex":"1"})", R"({"scope":[]})", R"([])"}) {
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, LibraryContext::fromJson(parseJson(json)));
        }
    }

    // The fraction has three digits when the time falls on a whole millisecond, zero included, and
    // six when microseconds remain. The test goes both ways, so no precision may be lost.
    void wireTimes_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole milliseconds") << qint64(1741165620123000) << u"2025-03-05T09:07:00.123Z"_s;
        QTest::newRow("microseconds") << qint64(1741165620123456) << u"2025-03-05T09:07:00.123456Z"_s;
        QTest::newRow("epoch") << qint64(0) << u"1970-01-01T00:00:00.000Z"_s;
    }

    void wireTimes()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        QCOMPARE(toIsoUtc(fromMicros(micros)), text);
        QCOMPARE(parseIsoTimestamp(text), std::optional(fromMicros(micros)));
    }

    void parseTimesWithOffsets()
    {
        // 10:07 at an offset of one hour ahead is 09:07 UTC, and the fraction .5 counts as 500000
        // microseconds, not 5.
        QCOMPARE(
            parseIsoTimestamp(u"2025-03-05T10:07:00.5+01:00"_s), std::optional(fromMicros(1741165620500000)));
        QCOMPARE(parseIsoTimestamp(u"not a time"_s), std::nullopt);
    }

    // The two rows separate three treatments of a missing value: the format is derived, the artist
    // is sent as null, and the content hash key is left out entirely.
    void trackUpsertPayload_data()
    {
        QTest::addColumn<std::optional<QString>>("format");
        QTest::addColumn<std::optional<QString>>("artist");
        QTest::addColumn<std::optional<QString>>("sha");
        QTest::addColumn<QString>("expected");
        const QString common
            = uR"("track_uid":"u","relative_path":"Rock/Song.FLAC","added_at":"2025-03-05T09:07:00.123Z",)"_s;
        // The format comes from the extension in lower case, so FLAC gives flac, while
        // relative_path and filename keep their original case.
        QTest::newRow("no format: extension")
            << std::optional<QString>() << std::optional<QString>() << std::optional<QString>()
            << u"{"_s + common
                + uR"("format":"flac","size_bytes":10,"title":"Song","artist":null,"duration_ms":null,"filename":"Song.FLAC","has_local_file":true})"_s;
        // An empty format is a value that was set, so the extension must not replace it.
        QTest::newRow("empty format stays empty")
            << std::optional<QString>(QString()) << std::optional<QString>(u"A"_s)
            << std::optional<QString>(u"ab"_s)
            << u"{"_s + common
                + uR"("format":"","size_bytes":10,"title":"Song","artist":"A","duration_ms":null,"filename":"Song.FLAC","has_local_file":true,"content_sha256":"ab"})"_s;
    }

    void trackUpsertPayload()
    {
        QFETCH(std::optional<QString>, format);
        QFETCH(std::optional<QString>, artist);
        QFETCH(std::optional<QString>, sha);
        QFETCH(QString, expected);
        Track track;
        track.trackUid = u"u"_s;
        track.path = u"Rock/Song.FLAC"_s;
        track.addedAt = fromMicros(1741165620123000);
        track.format = format;
        track.size = 10;
        track.title = u"Song"_s;
        track.artist = artist;
        track.contentSha256 = sha;
        QCOMPARE(test::dump(LibraryController::_trackUpsertPayload(track)), expected);
    }

    void covers()
    {
        // The front cover is placed second in the list, so it can be chosen only by its type and
        // not by its position.
        const TagPicture back {TagPicture::Type::other, u"image/png"_s, "b"};
        const TagPicture front {TagPicture::Type::frontCover, u"image/jpeg"_s, "f"};
        QCOMPARE(LibraryController::_selectCover({back, front}), std::optional(front));
        // Without a front cover, a picture of another type is still used.
        QCOMPARE(LibraryController::_selectCover({back}), std::optional(back));
        QCOMPARE(LibraryController::_selectCover({}), std::nullopt);
        QCOMPARE(LibraryController::_extensionForMime(u"image/png"_s), u"png"_s);
        QCOMPARE(LibraryController::_extensionForMime(u"image/jpeg"_s), u"jpg"_s);
        QCOMPARE(LibraryController::_extensionForMime(u"image/gif"_s), u"gif"_s);
        QCOMPARE(LibraryController::_extensionForMime(u"image/bmp"_s), u"bmp"_s);
        QCOMPARE(LibraryController::_extensionForMime(u"image/tiff"_s), u"tiff"_s);
        // An image type that is not recognised falls back to jpg, as does an empty one.
        QCOMPARE(LibraryController::_extensionForMime(u"image/x-weird"_s), u"jpg"_s);
        QCOMPARE(LibraryController::_extensionForMime(QString()), u"jpg"_s);
        QCOMPARE(LibraryController::_resolveArtworkPath(u"/m"_s, u".corvan/covers/x.jpg"_s),
            std::optional(u"/m/.corvan/covers/x.jpg"_s));
        // A relative cover path has no file location under a document root, so there is no result.
        QCOMPARE(LibraryController::_resolveArtworkPath(u"content://t"_s, u"c/x.jpg"_s), std::nullopt);
        QCOMPARE(LibraryController::_resolveArtworkPath(u"/m"_s, QString()), std::nullopt);
    }

    void fingerprint()
    {
        // SHA-1 of "v2\n" and of "v2\n/m/a.mp3|10|1000\n".
        QCOMPARE(LibraryScanner::fingerprintForFiles({}), u"870efcb9bdd84669a49ddd7a0b434a83bd44a935"_s);
        // The exact hash ties down the text that is hashed: a version line, then path, size and
        // modified time joined by bars. Any change to that layout gives different fingerprints for
        // unchanged files.
        QCOMPARE(LibraryScanner::fingerprintForFiles({{u"/m/a.mp3"_s, 10, 1000}}),
            u"08b2581e8eff8d1e1ac22ec1b98377300fd96834"_s);
        const QList<FileMeta> files {{u"/m/a.mp3"_s, 10, 1000}, {u"/m/b.mp3"_s, 20, 2000}};
        QList<FileMeta> touched = files;
        // A single millisecond on the second file alone must change the result, which proves that
        // later entries and their times are included.
        touched[1].modifiedMs += 1;
        QVERIFY(LibraryScanner::fingerprintForFiles(files) != LibraryScanner::fingerprintForFiles(touched));
    }
};

}  // namespace corvan

// These rules need no windows or fonts, so a core application object is enough and the tests run
// without a display.
QTEST_GUILESS_MAIN(corvan::TestLibraryRules)
#include "test_library_rules.moc"
