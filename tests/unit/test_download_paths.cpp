// The path rules of content downloads: where a downloaded content lands, the temporary file names and
// the sweep of stale temporary files.
#include "test_support.h"

#include "core/files.h"
#include "state/download_paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <utime.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

Track trackWith(const QString& title, std::optional<QString> artist, std::optional<QString> format,
    const QString& uid, const QString& path = u"x.mp3"_s)
{
    Track track;
    track.title = title;
    track.artist = std::move(artist);
    track.format = std::move(format);
    track.trackUid = uid;
    track.path = path;
    return track;
}

void setModified(const QString& path, qint64 secondsAgo)
{
    const time_t when = time(nullptr) - secondsAgo;
    utimbuf times {when, when};
    QVERIFY(::utime(QFile::encodeName(path).constData(), &times) == 0);
}

}  // namespace

class TestDownloadPaths : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sanitizeDownloadRelativePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << u"  "_s << u"/music"_s << QString();
        QTest::newRow("plain") << u" Artist/song.mp3 "_s << u"/music"_s << u"Artist/song.mp3"_s;
        QTest::newRow("content uri kept") << u"content://a/b"_s << u"/music"_s << u"content://a/b"_s;
        QTest::newRow("inside root") << u"/music/Artist/./song.mp3"_s << u"/music/"_s << u"Artist/song.mp3"_s;
        QTest::newRow("other absolute")
            << u"/elsewhere/a/song.mp3"_s << u"/music"_s << u"elsewhere/a/song.mp3"_s;
        QTest::newRow("drive letter") << uR"(C:\Music\song.mp3)"_s << u"/music"_s << uR"(Music\song.mp3)"_s;
        QTest::newRow("network share")
            << uR"(\\host\share\dir\song.mp3)"_s << u"/music"_s << uR"(dir\song.mp3)"_s;
        QTest::newRow("leading parents") << u"../../x/y.mp3"_s << u"/music"_s << u"x/y.mp3"_s;
        QTest::newRow("parents after a folder") << u"a/../../../y.mp3"_s << u"/music"_s << u"y.mp3"_s;
        QTest::newRow("backslash parents") << uR"(..\..\y.mp3)"_s << u"/music"_s << u"y.mp3"_s;
        QTest::newRow("dot prefix") << u"./././y.mp3"_s << u"/music"_s << u"y.mp3"_s;
        QTest::newRow("only parent") << u".."_s << u"/music"_s << QString();
        QTest::newRow("root itself") << u"/"_s << u"/music"_s << QString();
    }
    void sanitizeDownloadRelativePath()
    {
        QFETCH(QString, path);
        QFETCH(QString, root);
        QFETCH(QString, expected);
        QCOMPARE(_sanitizeDownloadRelativePath(path, root), expected);
    }

    void readablePathAndChoice()
    {
        const QString uid = u"0a1b2c3d-4e5f-4000-8000-000000000000"_s;
        QCOMPARE(_buildReadableRelativePathFromTrack(trackWith(u" Song: 1 "_s, u"A/B"_s, u"MP3"_s, uid)),
            std::optional<QString>(u"tracks/A_B - Song_ 1-0a1b2c3d.mp3"_s));
        QCOMPARE(
            _buildReadableRelativePathFromTrack(trackWith(u"Song"_s, std::nullopt, u"flac"_s, QString())),
            std::optional<QString>(u"tracks/Song.flac"_s));
        // No fall-back to the path's extension, no non-audio format, no empty title.
        QCOMPARE(_buildReadableRelativePathFromTrack(trackWith(u"Song"_s, std::nullopt, std::nullopt, uid)),
            std::nullopt);
        QCOMPARE(_buildReadableRelativePathFromTrack(trackWith(u"Song"_s, std::nullopt, u"txt"_s, uid)),
            std::nullopt);
        QCOMPARE(_buildReadableRelativePathFromTrack(trackWith(u"  "_s, std::nullopt, u"mp3"_s, uid)),
            std::nullopt);

        const QString object = u"encrypted/"_s + QString(64, u'a');
        QCOMPARE(_chooseDownloadRelativePath({QString(), object, u"a/notes.txt"_s, u"a/song.ogg"_s}),
            u"a/song.ogg"_s);
        QCOMPARE(_chooseDownloadRelativePath({object, u"a/notes.txt"_s}), u"a/notes.txt"_s);
        QCOMPARE(_chooseDownloadRelativePath({QString(), object}), object);
        QCOMPARE(_chooseDownloadRelativePath({QString()}), QString());
    }

    void tempDownloadFileHoldsOnlyHex()
    {
        const QString name = _tempDownloadFile(u"../AB/cd-ef\\0123/zz"_s);
        QCOMPARE(QFileInfo(name).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        const QString file = QFileInfo(name).fileName();
        QVERIFY2(QRegularExpression(u"^corvan_dl_cdef0123_[0-9]+\\.bin$"_s).match(file).hasMatch(),
            qPrintable(file));
    }

    // Only this user's download and blob files older than the limit go; others stay.
    void sweepRemovesOnlyStaleDownloadFiles()
    {
        QTemporaryDir dir;
        const auto make = [&](const QString& name, qint64 secondsAgo) {
            const QString path = dir.filePath(name);
            test::writeFile(path, "x");
            setModified(path, secondsAgo);
            return path;
        };
        const qint64 twoDays = 2 * 24 * 3600;
        const QString staleDownload = make(u"corvan_dl_ab_1.bin"_s, twoDays);
        const QString staleBlob = make(u"corvan_e2ee_1_2.bin"_s, twoDays);
        const QString stalePart = make(u".corvan_dl_ab_1.bin.XYZ.part"_s, twoDays);
        const QString fresh = make(u"corvan_dl_cd_2.bin"_s, 60);
        const QString other = make(u"someone_else.bin"_s, twoDays);
        QVERIFY(QFile::link(other, dir.filePath(u"corvan_dl_link.bin"_s)));
        setModified(dir.filePath(u"corvan_dl_link.bin"_s), twoDays);

        const int removed = _sweepStaleDownloadTempFiles(dir.path(), nowTimestamp() - std::chrono::hours(24));
        QCOMPARE(removed, 3);
        QVERIFY(!QFile::exists(staleDownload) && !QFile::exists(staleBlob) && !QFile::exists(stalePart));
        QVERIFY(QFile::exists(fresh) && QFile::exists(other));
        QVERIFY(QFileInfo(dir.filePath(u"corvan_dl_link.bin"_s)).isSymLink());
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestDownloadPaths)
#include "test_download_paths.moc"
