// E2eeCryptoService end to end on real files in a private temporary folder: keys, every sealed format,
// blobs, content ids and probes, against fixtures made by an independent implementation of the same
// formats, a tamper table over everything that opens, and blobs that hold other content than their id
// or meet a file at their target.
#include "test_support.h"

#include "core/errors.h"
#include "services/e2ee_crypto_service.h"
#include "services/e2ee_formats.h"
#include "services/e2ee_primitives.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>

#include <qcoro/qcorotask.h>

#include <functional>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace corvan {

// QCOMPARE finds this overload through the argument's namespace when it has to print a mismatch,
// and it releases the returned text with delete[]. That is why the text is a qstrdup copy and not
// a pointer into the temporary UTF-8 array, which dies at the end of the statement.
inline char* toString(const E2eeMetadataPlain& metadata)
{
    return qstrdup(describe(metadata).toUtf8().constData());
}

// Gives a failed comparison a readable placement instead of a bare mismatch. The switch has no
// default, so a compiler with switch warnings on can point at an enumerator added later; the "?"
// after it covers a value outside the enumeration.
inline char* toString(BlobPlacement placement)
{
    switch (placement) {
    case BlobPlacement::placed:
        return qstrdup("placed");
    case BlobPlacement::refused:
        return qstrdup("refused");
    case BlobPlacement::contentMismatch:
        return qstrdup("contentMismatch");
    case BlobPlacement::targetExists:
        return qstrdup("targetExists");
    }
    return qstrdup("?");
}

// A missing path prints as "none", so a refusal for changed content reads {path: none,
// contentMismatch: true}, while a missing source file reads the same with false.
inline char* toString(const SealedBlob& sealed)
{
    return qstrdup(QString(u"{path: "_s + sealed.path.value_or(u"none"_s) + u", contentMismatch: "_s
        + (sealed.contentMismatch ? u"true"_s : u"false"_s) + u'}')
                       .toUtf8()
                       .constData());
}

namespace {

// Lowercase hexadecimal, as toHex writes it, so the fixture keys below must be spelled in
// lowercase too or equal keys would compare as different.
QByteArray hex(const SecretBytes& bytes)
{
    return bytes.view().toByteArray().toHex();
}

// QByteArray::fromHex skips characters that are not hexadecimal digits, so a mistyped fixture
// gives a shorter key and not an error here.
SecretBytes keyFromHex(const QByteArray& text)
{
    return SecretBytes(QByteArray::fromHex(text));
}

// Fixtures sealed by an independent implementation of the formats, from the master key 00 01 … 1f.
namespace fixture {
const SecretBytes masterKey = keyFromHex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
// These three are kept as text because keyDerivation compares them in hexadecimal. A test that
// needs the raw key bytes converts them first, as sealsWhatAnotherImplementationOpens does with
// fileKey.
const char* const indexKey = "32ed8173d035236f5d5cccbba4384ead42bc4a5035b68a05ecb4a649c7e01ae1";
const char* const metaKey = "e23c7dba3e5fa657f3ae09bdfebc4ae5b8ae660297ce96add1aefd12caa3752d";
const char* const fileKey = "6d95849006200032d9cc0f89f785f3376824b88b18f4daccab9d8b335c9dcf53";

// The first text is the nonce and the second the box, both in standard base64. The probe text has
// 15 bytes and the GCM tag 16, so the box has 31 bytes, which padded base64 writes as 44
// characters.
const E2eeProbeEnvelope probe {u"oKGio6Slpqeoqaqr"_s, u"AdeijJqiN/PPyem1zRtcBhAW9BxkIPmiHuuivcqb9w=="_s};

const QString trackUid = u"3f2b8c1e-5d4a-4e6f-9b7c-2a1d0e9f8c7b"_s;
const char* const trackKey = "c2863248c57e8849b3ec47fc277abb017a8803ad98b466e07030e54478f17e23";
// Standard base64, unlike the sealed name below. The ciphertext holds both '+' and '/', and the
// row "url alphabet in standard base64" relies on it: without them, swapping the alphabets would
// change nothing and the value would still open.
const E2eeEncryptedMetadata metadata {
    u"jSWJVpAwMcXPg0+JETfXlpFFT5VvA0158l0Aoi/cFsaPa49SOQiHM5b7hclGpLbNT/"
    u"vgAi6YX7tqTrYZ9H5MEjV2cVO+6jccDSoXLUZ/"
    u"6W5K23ZX0LWt/9yH9sb+CgHjgI3fxNplDzaW0IIm9qGxXVvY4f1PQSStzoHRXTXD7Us+Ms417fpgtJcSEVIgfb1Bp6k="_s,
    u"sLGys7S1tre4ubq7"_s};
// The artist has letters outside ASCII, so the metadata tests also cover the UTF-8 encoding inside
// the sealed JSON.
const E2eeMetadataPlain metadataPlain {
    u"Band/Album/01 Intro.mp3"_s, u"Intro"_s, u"Ünïcode Ärtist"_s, u"mp3"_s, 215000};

const QString playlistUid = u"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"_s;
const char* const playlistKey = "c876f647e1ff6f2add1a029ff2621577efd922ede2c124b369ffc13a3a96ab8f";
// Four parts split by colons: "enc", "v1", the nonce and the box, the last two in base64url, whose
// alphabet has no colon. The name takes 13 bytes in UTF-8 (ten for "Road trip " and three for the
// sun), so with the 16-byte tag the box has 29 bytes, or 40 characters including one '='.
const QString sealedName = u"enc:v1:wMHCw8TFxsfIycrL:9PG0JRPdt_EJxQ-ennuCKDtKAbSTzuVGudcN20o="_s;
const QString name = u"Road trip ☀"_s;

// Eighteen bytes with a zero byte among them, so anything that treated the content as a C string
// would cut it short. Writing it through fromHex keeps the zero byte.
const QByteArray content = QByteArray::fromHex("68656c6c6f20626c6f622000010220656e64");
const QString contentId = u"c85d32a3e06533a9985e53e57d7f4405101a7e5ed55f48b436a0d308a27dd10e"_s;
// Blob layout by offset: 0 magic (4 bytes), 4 version, 5 nonce length, 6 nonce (12), 18 tag
// length, 19 tag (16), 35 ciphertext. Here that is 35 + 18 = 53 bytes. The damage offsets in
// tamperedBlobs_data are chosen from this layout.
const QByteArray blob
    = QByteArray::fromHex("43525632010cd0d1d2d3d4d5d6d7d8d9dadb10757db4c624e134c37915b982f54dcc350c851a"
                          "16445b1302037dcfd380bf9bddc6e9");
}  // namespace fixture

// Everything in a folder, hidden entries included: what an opening may have left behind.
QStringList entriesOf(const QString& folder)
{
    // QDir::System is needed for a link whose target does not exist: without it QDir leaves such a
    // link out, and the "link to nowhere" row would find its folder empty.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The permission bits of a file, from the file system itself.
int permissionBits(const QString& path)
{
    // The word "struct" is required, since stat is also the name of the function called next. A
    // failed call gives -1, which equals no permission value, so the comparison then fails instead
    // of passing by chance.
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return -1;
    }
    // The mode also carries the file type; the mask drops it and keeps the permission, set-id and
    // sticky bits. A regular file with mode 0100644 gives 0644.
    return static_cast<int>(info.st_mode & 07777);
}

// What is at a path, without following a symbolic link there: enough to tell whether it was replaced.
QString snapshot(const QString& path)
{
    const QFileInfo info(path);
    // The link test has to come first: isDir() and exists() follow links, so a link to nowhere
    // would otherwise come out as "nothing" and a link to a file as the file itself.
    if (info.isSymLink()) {
        return u"link to "_s + info.symLinkTarget();
    }
    if (info.isDir()) {
        return u"folder with "_s + entriesOf(path).join(u',');
    }
    if (info.exists()) {
        return u"file of "_s + QString::fromLatin1(test::readFile(path).toHex());
    }
    return u"nothing"_s;
}

// How a blob for the opening table is made from its content.
enum class BlobKind {
    sealed,  // sealed by the service under the content's id
    otherKey,  // the same, opened with another account's file key
    tampered,  // the same with one ciphertext bit flipped
    otherContent,  // authentic under the key of the id it is opened as, but holding other bytes
};

}  // namespace

// Drives the service directly, with no controller or server. QTest calls a _data function before
// init() runs for its first row, so those functions must build their rows from the fixtures and
// not from m_dirs or m_keys. The test bodies run between init() and cleanup(), where both are set,
// and wait for the service's tasks with QCoro::waitFor.
class TestE2eeCryptoService : public QObject {
    Q_OBJECT

private:
    // One instance serves the whole run; what must be fresh for a row is made in init() instead.
    E2eeCryptoService m_service;
    // Derived again from the fixture master key before each row, so the fixtures open with it and
    // a test that needs foreign keys derives a second set.
    E2eeKeyMaterial m_keys;
    std::unique_ptr<test::TestDirs> m_dirs;

    // Valid only between init() and cleanup(), since m_dirs is null outside them.
    QString path(const QString& name) const { return m_dirs->path(name); }

    QString writeInput(const QString& name, const QByteArray& content) const
    {
        test::writeFile(path(name), content);
        return path(name);
    }

    // The blob files in the temporary folder, which the tests point at a private folder.
    QStringList leftBlobs() const
    {
        // Looks at the temporary folder by the blob name pattern. QDir::tempPath() follows TMPDIR,
        // which init() points at this row's own folder, so blobs of other programs or rows are not
        // counted.
        return QDir(QDir::tempPath()).entryList({u"corvan_e2ee_*"_s}, QDir::Files);
    }

    // The content id of these bytes, taken from a file as a sync takes it.
    QString contentIdOf(const QByteArray& content)
    {
        // The bytes go to "identified.bin" beside the temporary folder, not in it, so tests that
        // list the temporary folder afterwards see only what sealing put there.
        return *QCoro::waitFor(
            m_service.computeContentIdForFile(m_keys.indexKey, writeInput(u"identified.bin"_s, content)));
    }

    // Goes through the service's own check, so `contentId` must be the id of `content` under
    // m_keys; callers take it from contentIdOf() or use the fixture pair. For a blob whose id and
    // content disagree use sealAs().
    QString sealFile(const QString& contentId, const QByteArray& content)
    {
        const SealedBlob sealed = QCoro::waitFor(m_service.encryptFileToBlob(
            contentId, m_keys.fileKey, m_keys.indexKey, writeInput(u"plain.bin"_s, content)));
        // QVERIFY and QFAIL return without a value and so do not fit a function that returns a
        // QString. qFatal ends the whole run instead, because nothing after a failed fixture would
        // mean anything.
        if (!sealed.path) {
            qFatal("sealing a fixture failed");
        }
        return *sealed.path;
    }

    // A blob that authenticates under the key of `contentId` whatever it holds: what a device with the
    // password makes when it seals a file that changed after its id was taken.
    QString sealAs(const QString& contentId, const QByteArray& content)
    {
        QBuffer plain;
        plain.setData(content);
        plain.open(QIODevice::ReadOnly);
        QFile blob(path(u"sealed-as.blob"_s));
        if (!blob.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            qFatal("cannot write a blob");
        }
        // Uses the service's key derivation but the bare stream sealing, which is not given the
        // index key and so cannot compare the bytes with the id. The result passes authentication,
        // and only the content check on opening can turn it down.
        e2ee::sealBlobStream(plain, blob, E2eeCryptoService::_deriveFileKey(contentId, m_keys.fileKey),
            crypto::randomBytes(crypto::kGcmNonceLength));
        // The QFile closes as it goes out of scope, which flushes the blob to disk before the
        // caller opens it by this name.
        return blob.fileName();
    }

    // Takes the blob as bytes, so a test can damage it in memory first. It always opens with this
    // account's keys; a test of foreign keys has to call the service itself.
    BlobPlacement openBlob(const QString& contentId, const QByteArray& blob, const QString& target)
    {
        return QCoro::waitFor(m_service.decryptBlobFileToPath(
            contentId, writeInput(u"in.blob"_s, blob), m_keys.fileKey, m_keys.indexKey, target));
    }

private Q_SLOTS:
    // Runs before each row. TMPDIR is set before any sealing, so blobs land in a folder that
    // starts empty, and checks such as "the temporary folder has no entries" hold for this row
    // alone.
    void init()
    {
        m_dirs = std::make_unique<test::TestDirs>();
        qputenv("TMPDIR", m_dirs->makeFolder(u"tmp"_s).toLocal8Bit());
        m_keys = m_service.deriveKeyMaterial(fixture::masterKey);
    }

    // Also runs after a failed row, since a failing check just returns from the test function.
    // TMPDIR is cleared before m_dirs goes, so it does not go on naming a folder of a finished
    // row.
    void cleanup()
    {
        qunsetenv("TMPDIR");
        m_dirs.reset();
    }

    // An exponent of -1 marks a row that must throw. The default profile is 64 MiB, that is 65536
    // KiB, or 2 to the power 16.
    void powerOfTwoExponent_data()
    {
        QTest::addColumn<int>("memoryKb");
        QTest::addColumn<int>("exponent");
        QTest::newRow("profile") << E2eeKdfProfile().memoryKb << 16;
        QTest::newRow("1 KiB") << 1 << 0;
        QTest::newRow("2 KiB") << 2 << 1;
        // 66560 can be halved evenly ten times and then leaves 65, which is odd, so checking only
        // whether the given number is even would not be enough.
        QTest::newRow("odd on the way") << 65536 + 1024 << -1;
        QTest::newRow("odd") << 3 << -1;
        QTest::newRow("zero") << 0 << -1;
        QTest::newRow("negative") << -64 << -1;
    }

    void powerOfTwoExponent()
    {
        QFETCH(int, memoryKb);
        QFETCH(int, exponent);
        if (exponent >= 0) {
            QCOMPARE(E2eeCryptoService::_powerOfTwoExponent(memoryKb), exponent);
            return;
        }
        // Caught by hand because the argument name and the message are checked as well as the
        // type. QFAIL returns from the test when nothing is thrown.
        try {
            E2eeCryptoService::_powerOfTwoExponent(memoryKb);
            QFAIL("no argument error");
        } catch (const ArgumentError& error) {
            QCOMPARE(error.name(), u"memoryKb"_s);
            QCOMPARE(error.message(), u"must be a power of two for Argon2 memoryPowerOf2."_s);
        }
    }

    // The profile (t = 3, 64 MiB, p = 1, 32 bytes) over the UTF-8 password, untrimmed, as an independent
    // Argon2id tool computes it; the work happens off the event loop.
    void masterKeyFromPassword()
    {
        // The password starts with a blank on purpose: trimming inside the service would change
        // the result. Trimming belongs to the session, whose test unlocks with blanks around the
        // password and finds it stored without them.
        QCoro::Task<SecretBytes> task = m_service.deriveMasterKey(u" pässwörd ✓"_s, "corvan-salt-16by");
        // Argon2id over 64 MiB takes noticeable time; a task already finished here would mean that
        // the caller's thread had done the work before it got the task back.
        QVERIFY(!task.isReady());
        QCOMPARE(hex(QCoro::waitFor(std::move(task))),
            QByteArray("00b237b0849a9c637aa7fc6b067ff27587e3bf6d328a8c9fb267f341e56cec95"));
        // The salt text "7 bytes" is itself seven bytes long, one short of the eight that Argon2's
        // reference implementation requires. waitOrThrow hands on the error raised through the
        // task.
        QVERIFY_THROWS_EXCEPTION(
            ArgumentError, test::waitOrThrow(m_service.deriveMasterKey(u"pw"_s, "7 bytes")));
    }

    void keyDerivation()
    {
        QCOMPARE(hex(m_keys.indexKey), QByteArray(fixture::indexKey));
        QCOMPARE(hex(m_keys.metaKey), QByteArray(fixture::metaKey));
        QCOMPARE(hex(m_keys.fileKey), QByteArray(fixture::fileKey));
        // A track or playlist key comes from the meta key and the item's uid, so a value sealed
        // for one item does not open as another's; the "other uid" row below relies on that.
        QCOMPARE(hex(E2eeCryptoService::_deriveTrackMetaKey(m_keys.metaKey, fixture::trackUid)),
            QByteArray(fixture::trackKey));
        QCOMPARE(hex(E2eeCryptoService::_derivePlaylistNameKey(m_keys.metaKey, fixture::playlistUid)),
            QByteArray(fixture::playlistKey));
        // RFC 5869 test case 3 (empty salt): its first 32 bytes are what the empty info gives.
        QCOMPARE(hex(E2eeCryptoService::_hkdf(QString(), SecretBytes(QByteArray(22, '\x0b')))),
            QByteArray("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"));
    }

    void opensFixturesOfAnotherImplementation()
    {
        QCOMPARE(m_service.decryptTrackMetadata(fixture::metadata.metadataCiphertext, m_keys.metaKey,
                     fixture::metadata.metadataNonce, fixture::trackUid),
            std::optional(fixture::metadataPlain));
        QCOMPARE(m_service.decryptPlaylistName(m_keys.metaKey, fixture::playlistUid, fixture::sealedName),
            std::optional(fixture::name));
        QVERIFY(m_service.verifyProbe(fixture::masterKey, fixture::probe));
        QCOMPARE(QCoro::waitFor(m_service.computeContentIdForFile(
                     m_keys.indexKey, writeInput(u"content.bin"_s, fixture::content))),
            std::optional(fixture::contentId));
        // The folder "out" does not exist yet, so this also shows that opening makes the folders
        // its target needs.
        QCOMPARE(
            openBlob(fixture::contentId, fixture::blob, path(u"out/track.mp3"_s)), BlobPlacement::placed);
        QCOMPARE(test::readFile(path(u"out/track.mp3"_s)), fixture::content);
    }

    // What this service seals, read with the sub-keys the other implementation derived.
    void sealsWhatAnotherImplementationOpens()
    {
        const E2eeEncryptedMetadata sealed
            = m_service.encryptTrackMetadata(m_keys.metaKey, fixture::metadataPlain, fixture::trackUid);
        // Opened with the primitive and a fixture key, not with the service's own decryption: a
        // mistake made alike in sealing and opening would cancel out in a round trip but shows
        // here.
        const auto metadata = crypto::aesGcmOpen(keyFromHex(fixture::trackKey),
            *e2ee::decodeBase64(sealed.metadataNonce), *e2ee::decodeBase64(sealed.metadataCiphertext));
        // Compared byte for byte, so the order of the fields, the absence of blanks and the "v"
        // field are part of the format. Reordering the fields would still open on this program's
        // own devices but fails here.
        QCOMPARE(metadata,
            std::optional(QByteArray(R"({"v":1,"relative_path":"Band/Album/01 Intro.mp3","title":"Intro",)"
                                     R"("artist":"Ünïcode Ärtist","format":"mp3","duration_ms":215000})")));

        const QString name
            = m_service.encryptPlaylistName(m_keys.metaKey, fixture::name, fixture::playlistUid);
        const QStringList parts = name.split(u':');
        QCOMPARE(parts.size(), 4);
        QCOMPARE(parts.at(0) + u':' + parts.at(1) + u':', u"enc:v1:"_s);
        QCOMPARE(parts.at(2).size(), 16);  // 12 bytes in padded base64url
        QCOMPARE(crypto::aesGcmOpen(keyFromHex(fixture::playlistKey), *e2ee::decodeBase64Url(parts.at(2)),
                     *e2ee::decodeBase64Url(parts.at(3))),
            std::optional(fixture::name.toUtf8()));

        const QByteArray blob = test::readFile(sealFile(fixture::contentId, fixture::content));
        // The 35 bytes are the header with nonce and tag: 4 + 1 + 1 + 12 + 1 + 16. The 18 bytes of
        // content are not padded, so a blob's size gives the file's size exactly.
        QCOMPARE(blob.size(), fixture::content.size() + 35);
        // Rebuilds the per-file key from its parts: HKDF-SHA256 over the account's file key, an
        // empty salt, and "file:" followed by the content id as info. The id in the info ties a
        // blob to the id it was sealed under.
        const SecretBytes fileKey = crypto::hkdfSha256(QByteArray::fromHex(fixture::fileKey), {},
            QByteArray(QByteArray("file:") + fixture::contentId.toLatin1()), 32);
        QCOMPARE(blob.left(6), QByteArray("CRV2\x01\x0c"));
        QCOMPARE(blob.at(18), '\x10');
        // aesGcmOpen expects the tag after the ciphertext, but the blob stores it before, at
        // offset 19. The two pieces are therefore put in the other order: the ciphertext from 35
        // on, then the 16 bytes of tag.
        QCOMPARE(crypto::aesGcmOpen(fileKey, blob.mid(6, 12), QByteArray(blob.mid(35) + blob.mid(19, 16))),
            std::optional(fixture::content));

        const E2eeProbeEnvelope probe = m_service.createProbe(fixture::masterKey);
        // The probe key comes from the master key itself, with its own info text, and not from one
        // of the three account keys. That lets verifyProbe judge a password before any key
        // material is derived.
        const SecretBytes probeKey = crypto::hkdfSha256(fixture::masterKey.view(), {}, "corvan:probe:v1", 32);
        QCOMPARE(crypto::aesGcmOpen(probeKey, *e2ee::decodeBase64(probe.nonceBase64),
                     *e2ee::decodeBase64(probe.ciphertextBase64)),
            std::optional(QByteArray("corvan-probe-v1")));
    }

    // Under AES-GCM a nonce used twice with one key gives away relations between the plaintexts
    // and lets tags be forged. Each pair here seals identical input under the same key, so the
    // results can differ only if the nonce does.
    void freshNonceEverySeal()
    {
        const auto first
            = m_service.encryptTrackMetadata(m_keys.metaKey, fixture::metadataPlain, fixture::trackUid);
        const auto second
            = m_service.encryptTrackMetadata(m_keys.metaKey, fixture::metadataPlain, fixture::trackUid);
        QVERIFY(first.metadataNonce != second.metadataNonce);
        QVERIFY(first.metadataCiphertext != second.metadataCiphertext);
        // Both values must also open, since a nonce that varied but was not the one stored would
        // pass the inequality checks above.
        for (const auto& sealed : {first, second}) {
            QCOMPARE(m_service.decryptTrackMetadata(
                         sealed.metadataCiphertext, m_keys.metaKey, sealed.metadataNonce, fixture::trackUid),
                std::optional(fixture::metadataPlain));
        }

        const QString name1
            = m_service.encryptPlaylistName(m_keys.metaKey, fixture::name, fixture::playlistUid);
        const QString name2
            = m_service.encryptPlaylistName(m_keys.metaKey, fixture::name, fixture::playlistUid);
        QVERIFY(name1 != name2);
        QCOMPARE(m_service.decryptPlaylistName(m_keys.metaKey, fixture::playlistUid, name1),
            std::optional(fixture::name));
        QCOMPARE(m_service.decryptPlaylistName(m_keys.metaKey, fixture::playlistUid, name2),
            std::optional(fixture::name));

        const QByteArray blob1 = test::readFile(sealFile(fixture::contentId, fixture::content));
        const QByteArray blob2 = test::readFile(sealFile(fixture::contentId, fixture::content));
        QVERIFY(blob1 != blob2);
        // The two blobs need different targets: opening the second one to a.mp3 would give
        // targetExists.
        QCOMPARE(openBlob(fixture::contentId, blob1, path(u"a.mp3"_s)), BlobPlacement::placed);
        QCOMPARE(openBlob(fixture::contentId, blob2, path(u"b.mp3"_s)), BlobPlacement::placed);

        const E2eeProbeEnvelope probe1 = m_service.createProbe(fixture::masterKey);
        const E2eeProbeEnvelope probe2 = m_service.createProbe(fixture::masterKey);
        QVERIFY(probe1 != probe2);
        QVERIFY(m_service.verifyProbe(fixture::masterKey, probe1)
            && m_service.verifyProbe(fixture::masterKey, probe2));
    }

    // Two outcomes to keep apart: text that does not start with exactly "enc:v1:" is a plain name
    // and comes back unchanged, while text that does but cannot be opened gives nothing, so broken
    // ciphertext is not shown as a name.
    void playlistNameTexts_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<std::optional<QString>>("expected");

        using Name = std::optional<QString>;
        // The sealed name ends in exactly one '=', so cutting one character leaves the same bytes
        // in unpadded form.
        QString unpadded = fixture::sealedName;
        unpadded.chop(1);
        QTest::newRow("plain name") << u"Road trip"_s << Name(u"Road trip"_s);
        // An optional that holds an empty string, not an empty optional: an empty plain name is a
        // valid answer and differs from the Name() of the failing rows.
        QTest::newRow("empty plain name") << QString() << Name(QString());
        QTest::newRow("other version") << u"enc:v2:a:b"_s << Name(u"enc:v2:a:b"_s);
        QTest::newRow("prefix without its colon") << u"enc:v1"_s << Name(u"enc:v1"_s);
        QTest::newRow("upper-case prefix")
            << fixture::sealedName.toUpper() << Name(fixture::sealedName.toUpper());
        QTest::newRow("sealed") << fixture::sealedName << Name(fixture::name);
        QTest::newRow("unpadded base64url") << unpadded << Name(fixture::name);
        QTest::newRow("further parts ignored")
            << (fixture::sealedName + u":extra:parts"_s) << Name(fixture::name);
        QTest::newRow("three parts") << u"enc:v1:wMHCw8TFxsfIycrL"_s << Name();
        // Splits into four parts, the last two empty, so this gets past a count of the parts and
        // has to fail on the empty nonce and box.
        QTest::newRow("empty parts") << u"enc:v1::"_s << Name();
        QTest::newRow("nonce not base64url")
            << u"enc:v1:wMHC*8TFxsfIycrL:9PG0JRPdt_EJxQ-ennuCKDtKAbSTzuVGudcN20o="_s << Name();
        // The twenty characters hold 15 bytes, one less than the tag alone, so there is no box to
        // authenticate and taking the tag off the end must not run below zero.
        QTest::newRow("box shorter than a tag")
            << u"enc:v1:wMHCw8TFxsfIycrL:9PG0JRPdt_EJxQ-ennuC"_s << Name();
        QTest::newRow("nonce and box swapped")
            << u"enc:v1:9PG0JRPdt_EJxQ-ennuCKDtKAbSTzuVGudcN20o=:wMHCw8TFxsfIycrL"_s << Name();
    }

    void playlistNameTexts()
    {
        QFETCH(QString, stored);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(m_service.decryptPlaylistName(m_keys.metaKey, fixture::playlistUid, stored), expected);
    }

    void sealedNameWithInvalidUtf8GivesNothing()
    {
        // The byte 0xff occurs nowhere in valid UTF-8. The box is sealed with the right key, so it
        // authenticates and the refusal has to come from the text decoding.
        const QByteArray nonce(12, 'n');
        const QByteArray box = crypto::aesGcmSeal(
            E2eeCryptoService::_derivePlaylistNameKey(m_keys.metaKey, fixture::playlistUid), nonce,
            "bad \xff name");
        const QString stored
            = u"enc:v1:"_s + e2ee::encodeBase64Url(nonce) + u':' + e2ee::encodeBase64Url(box);
        QCOMPARE(m_service.decryptPlaylistName(m_keys.metaKey, fixture::playlistUid, stored), std::nullopt);
    }

    void sealedMetadataThatIsNotARecord_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::newRow("blank relative path") << QByteArray(R"({"v":1,"relative_path":"  ","title":"T"})");
        QTest::newRow("not an object") << QByteArray("[1,2]");
        QTest::newRow("not JSON") << QByteArray("relative_path");
        // 0xc3 opens a two-byte character, but 0x28 is not a continuation byte. A lenient decoder
        // would put a replacement character there and accept a path that nobody sealed.
        QTest::newRow("not UTF-8") << QByteArray("{\"relative_path\":\"\xc3\x28\"}");
    }

    void sealedMetadataThatIsNotARecord()
    {
        QFETCH(QByteArray, plaintext);
        const QByteArray nonce = crypto::randomBytes(12);
        // Sealed with the correct track key and a fresh nonce, so authentication succeeds and what
        // is tested is the reading of the plaintext alone.
        const QByteArray box = crypto::aesGcmSeal(
            E2eeCryptoService::_deriveTrackMetaKey(m_keys.metaKey, fixture::trackUid), nonce, plaintext);
        QCOMPARE(m_service.decryptTrackMetadata(
                     e2ee::encodeBase64(box), m_keys.metaKey, e2ee::encodeBase64(nonce), fixture::trackUid),
            std::nullopt);
    }

    // Every change to a sealed value, and every wrong key, gives nothing.
    void tamperedMetadataAndNames_data()
    {
        QTest::addColumn<QString>("ciphertext");
        QTest::addColumn<QString>("nonce");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("sealedName");

        const QByteArray box = *e2ee::decodeBase64(fixture::metadata.metadataCiphertext);
        const QByteArray nonce = *e2ee::decodeBase64(fixture::metadata.metadataNonce);
        const QByteArray nameNonce = *e2ee::decodeBase64Url(fixture::sealedName.split(u':').at(2));
        const QByteArray nameBox = *e2ee::decodeBase64Url(fixture::sealedName.split(u':').at(3));
        // Takes the bytes by value, so the arrays shared by the rows stay intact and each row
        // carries one change.
        const auto flip = [](QByteArray bytes, qsizetype index) {
            bytes[index] = char(bytes.at(index) ^ 0x04);
            return bytes;
        };
        // Applies a row's damage to both formats at once: `b` and `n` are the metadata box and
        // nonce, `nb` and `nn` the same for the playlist name. The values are encoded properly
        // after the damage, so decoding succeeds and the refusal has to come later.
        const auto row
            = [&](const char* name, const QByteArray& b, const QByteArray& n, const QString& uid,
                  const QByteArray& nb, const QByteArray& nn) {
                  QTest::newRow(name)
                      << e2ee::encodeBase64(b) << e2ee::encodeBase64(n) << uid
                      << (u"enc:v1:"_s + e2ee::encodeBase64Url(nn) + u':' + e2ee::encodeBase64Url(nb));
              };
        const QString t = fixture::trackUid;
        row("nonce bit", box, flip(nonce, 0), t, nameBox, flip(nameNonce, 0));
        // The tag is the last 16 bytes of a box. The metadata side flips the tag's last byte and
        // the name side its first (29 - 16 = index 13), so a comparison that covered only one end
        // of the tag would be noticed.
        row("tag bit", flip(box, box.size() - 1), nonce, t, flip(nameBox, nameBox.size() - 16), nameNonce);
        row("ciphertext bit", flip(box, 3), nonce, t, flip(nameBox, 0), nameNonce);
        row("last byte cut", box.chopped(1), nonce, t, nameBox.chopped(1), nameNonce);
        row("first byte cut", box.mid(1), nonce, t, nameBox.mid(1), nameNonce);
        row("byte appended", box + 'x', nonce, t, nameBox + 'x', nameNonce);
        row("tag only", box.last(16), nonce, t, nameBox.last(16), nameNonce);
        row("short nonce", box, nonce.left(11), t, nameBox, nameNonce.left(11));
        row("empty nonce", box, QByteArray(), t, nameBox, QByteArray());
        // Box and nonce are intact here; the uid alone is wrong, so this row fails only because
        // the uid enters the key.
        row("other uid", box, nonce, fixture::playlistUid, nameBox, nameNonce);
        // Added without the helper, which encodes its input and so could not produce text that is
        // not base64.
        QTest::newRow("not base64") << u"not base64!"_s << fixture::metadata.metadataNonce << t
                                    << u"enc:v1:!:?"_s;
        QTest::newRow("url alphabet in standard base64")
            << QString(fixture::metadata.metadataCiphertext).replace(u'/', u'_').replace(u'+', u'-')
            << fixture::metadata.metadataNonce << t << u"enc:v1:"_s;
    }

    void tamperedMetadataAndNames()
    {
        QFETCH(QString, ciphertext);
        QFETCH(QString, nonce);
        QFETCH(QString, uid);
        QFETCH(QString, sealedName);
        QCOMPARE(m_service.decryptTrackMetadata(ciphertext, m_keys.metaKey, nonce, uid), std::nullopt);
        // Names are opened with the playlist's own uid in all rows but "other uid", where they get
        // the track's. Without this swap the name half of that row would use the right uid and
        // open.
        const QString playlistUid = uid == fixture::trackUid ? fixture::playlistUid : fixture::trackUid;
        QCOMPARE(m_service.decryptPlaylistName(m_keys.metaKey, playlistUid, sealedName), std::nullopt);
    }

    void wrongKeysOpenNothing()
    {
        const E2eeKeyMaterial other = m_service.deriveKeyMaterial(SecretBytes(QByteArray(32, 'o')));
        QCOMPARE(m_service.decryptTrackMetadata(fixture::metadata.metadataCiphertext, other.metaKey,
                     fixture::metadata.metadataNonce, fixture::trackUid),
            std::nullopt);
        QCOMPARE(m_service.decryptPlaylistName(other.metaKey, fixture::playlistUid, fixture::sealedName),
            std::nullopt);
        // Sub-keys are not interchangeable: the file key is not the meta key.
        QCOMPARE(m_service.decryptPlaylistName(m_keys.fileKey, fixture::playlistUid, fixture::sealedName),
            std::nullopt);
        QVERIFY(!m_service.verifyProbe(SecretBytes(QByteArray(32, 'o')), fixture::probe));
        // Calls the service directly because openBlob() always passes the keys in m_keys. Here
        // both the file key and the index key belong to the other account.
        QCOMPARE(
            QCoro::waitFor(m_service.decryptBlobFileToPath(fixture::contentId,
                writeInput(u"b.blob"_s, fixture::blob), other.fileKey, other.indexKey, path(u"out.mp3"_s))),
            BlobPlacement::refused);
        QVERIFY(!QFileInfo::exists(path(u"out.mp3"_s)));
    }

    // Damaged, foreign and misplaced blobs open to nothing: refused, no target file, no folder left for
    // it, and an existing target untouched.
    void tamperedBlobs_data()
    {
        QTest::addColumn<std::function<QByteArray(QByteArray)>>("damage");
        QTest::addColumn<bool>("otherContentId");

        using Damage = std::function<QByteArray(QByteArray)>;
        // Offsets follow the blob layout: 0 is in the magic, 10 in the nonce, 25 in the tag and 40
        // in the ciphertext. Each row changes one bit of a copy, since the lambda takes the blob
        // by value.
        const auto flipAt = [](qsizetype index) {
            return Damage([index](QByteArray blob) {
                blob[index] = char(blob.at(index) ^ 0x01);
                return blob;
            });
        };
        const auto setAt = [](qsizetype index, char value) {
            return Damage([index, value](QByteArray blob) {
                blob[index] = value;
                return blob;
            });
        };
        QTest::newRow("magic bit") << flipAt(0) << false;
        QTest::newRow("version 2") << setAt(4, 2) << false;
        QTest::newRow("nonce length 11") << setAt(5, 11) << false;
        QTest::newRow("nonce length 13") << setAt(5, 13) << false;
        QTest::newRow("nonce length past the end") << setAt(5, char(250)) << false;
        QTest::newRow("nonce bit") << flipAt(10) << false;
        // GCM itself permits 12-byte tags, so the length has to be held to 16 by the format:
        // honouring a shorter one named in the header would let a damaged blob pass with weaker
        // authentication.
        QTest::newRow("tag length 12 (truncated tag)") << setAt(18, 12) << false;
        QTest::newRow("tag length 17") << setAt(18, 17) << false;
        QTest::newRow("tag bit") << flipAt(25) << false;
        QTest::newRow("ciphertext bit") << flipAt(40) << false;
        QTest::newRow("last ciphertext bit") << Damage([](QByteArray b) {
            b[b.size() - 1] = char(b.at(b.size() - 1) ^ 0x80);
            return b;
        }) << false;
        QTest::newRow("last byte cut")
            << Damage([](QByteArray b) -> QByteArray { return b.chopped(1); }) << false;
        // Thirty-five bytes is a well-formed length, the size of an empty file's blob, so a length
        // check does not catch this row. It is refused because the tag was made over 3000 bytes of
        // ciphertext.
        QTest::newRow("header only") << Damage([](QByteArray b) -> QByteArray { return b.left(35); })
                                     << false;
        QTest::newRow("seven bytes") << Damage([](QByteArray b) -> QByteArray { return b.left(7); }) << false;
        QTest::newRow("empty file") << Damage([](QByteArray) -> QByteArray { return {}; }) << false;
        QTest::newRow("byte appended") << Damage([](QByteArray b) -> QByteArray { return b + 'x'; }) << false;
        // The blob is left as it was and opened as an id of 64 zeros. The id goes into the key, so
        // authentication fails and the answer is refused, not contentMismatch.
        QTest::newRow("blob of another content id")
            << Damage([](QByteArray b) -> QByteArray { return b; }) << true;
    }

    void tamperedBlobs()
    {
        QFETCH(std::function<QByteArray(QByteArray)>, damage);
        QFETCH(bool, otherContentId);
        const QByteArray content = crypto::randomBytes(3000);
        const QString ownId = contentIdOf(content);
        const QByteArray blob = test::readFile(sealFile(ownId, content));
        const QString contentId = otherContentId ? QString(64, u'0') : ownId;

        const QString newTarget = path(u"new/folders/track.mp3"_s);
        QCOMPARE(openBlob(contentId, damage(blob), newTarget), BlobPlacement::refused);
        // Checks the topmost folder that the target would have needed, so a folder left behind at
        // either level is found.
        QVERIFY(!QFileInfo::exists(path(u"new"_s)));

        const QString existingTarget = writeInput(u"existing/track.mp3"_s, "previous content");
        QCOMPARE(openBlob(contentId, damage(blob), existingTarget), BlobPlacement::refused);
        QCOMPARE(entriesOf(path(u"existing"_s)), QStringList {u"track.mp3"_s});
        QCOMPARE(test::readFile(existingTarget), QByteArray("previous content"));

        // The undamaged blob does open, so each row fails for its damage alone.
        QCOMPARE(openBlob(ownId, blob, newTarget), BlobPlacement::placed);
        QCOMPARE(test::readFile(newTarget), content);
    }

    // A blob is made only of bytes whose content id is the one asked for, taken in the same read that
    // seals them: a file changed since its id was taken gives no blob, and nothing is left behind.
    void sealingChecksTheContentId_data()
    {
        QTest::addColumn<QByteArray>("identified");
        QTest::addColumn<std::optional<QByteArray>>("onDisk");
        QTest::addColumn<bool>("looselySpelled");
        QTest::addColumn<bool>("blob");
        QTest::addColumn<bool>("contentMismatch");

        const QByteArray small = crypto::randomBytes(5000);
        // Two full pieces and five bytes more, so the id has to be carried across three reads. The
        // "later piece" row changes the very last byte, which a check of the first piece alone
        // would miss.
        const QByteArray large = crypto::randomBytes(2 * e2ee::kStreamChunkLength + 5);
        const auto flipped = [](QByteArray bytes, qsizetype index) {
            bytes[index] = char(bytes.at(index) ^ 0x01);
            return bytes;
        };
        using Bytes = std::optional<QByteArray>;
        QTest::newRow("as identified") << small << Bytes(small) << false << true << false;
        QTest::newRow("several pieces as identified") << large << Bytes(large) << false << true << false;
        QTest::newRow("id in upper case amid spaces") << small << Bytes(small) << true << true << false;
        QTest::newRow("empty file as identified")
            << QByteArray() << Bytes(QByteArray()) << false << true << false;
        QTest::newRow("one bit changed") << small << Bytes(flipped(small, 2500)) << false << false << true;
        QTest::newRow("one bit changed in a later piece")
            << large << Bytes(flipped(large, large.size() - 1)) << false << false << true;
        QTest::newRow("grown") << small << Bytes(small + 'x') << false << false << true;
        QTest::newRow("cut short") << small << Bytes(small.chopped(1)) << false << false << true;
        QTest::newRow("emptied") << small << Bytes(QByteArray()) << false << false << true;
        QTest::newRow("changed, id in upper case") << small << Bytes(small + 'x') << true << false << true;
        // No file is a third outcome beside sealed and changed: no blob, but no mismatch either,
        // so a caller can tell a vanished file from an edited one.
        QTest::newRow("missing") << small << Bytes() << false << false << false;
    }

    void sealingChecksTheContentId()
    {
        QFETCH(QByteArray, identified);
        QFETCH(std::optional<QByteArray>, onDisk);
        QFETCH(bool, looselySpelled);
        QFETCH(bool, blob);
        QFETCH(bool, contentMismatch);

        const QString id = contentIdOf(identified);
        // The id with blanks, capitals and a line end must count as the same id. The opening below
        // gets this spelling too, and since the id enters the key, it succeeds only if both
        // directions bring the id to one form first.
        const QString contentId = looselySpelled ? QString(u"  "_s + id.toUpper() + u"\n"_s) : id;
        const QString source = path(u"source.flac"_s);
        if (onDisk) {
            test::writeFile(source, *onDisk);
        }
        const SealedBlob sealed
            = QCoro::waitFor(m_service.encryptFileToBlob(contentId, m_keys.fileKey, m_keys.indexKey, source));
        QCOMPARE(sealed.contentMismatch, contentMismatch);
        QCOMPARE(sealed.path.has_value(), blob);
        if (!sealed.path) {
            // Lists the whole folder and not just names of the blob pattern, so a half-written
            // file under a working name would be found as well.
            QCOMPARE(entriesOf(QDir::tempPath()), QStringList());
            return;
        }
        QCOMPARE(entriesOf(QDir::tempPath()), QStringList {QFileInfo(*sealed.path).fileName()});
        const QString target = path(u"opened.flac"_s);
        QCOMPARE(QCoro::waitFor(m_service.decryptBlobFileToPath(
                     contentId, *sealed.path, m_keys.fileKey, m_keys.indexKey, target)),
            BlobPlacement::placed);
        QCOMPARE(test::readFile(target), *onDisk);
    }

    // A blob is placed only when it authenticates and holds the content it is opened as, only where no
    // file is, and then with the permissions of any new file of the user's. Otherwise nothing of it is
    // left: no target, no part file, no folder made for it, and a file that was there is as it was.
    void openingChecksTheContentAndTheTarget_data()
    {
        QTest::addColumn<BlobKind>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("targetThere");
        QTest::addColumn<int>("mask");
        QTest::addColumn<BlobPlacement>("expected");

        const QString track = u"track.mp3"_s;
        // 255 bytes, the longest name there is: the part file beside it must still fit.
        const QString longest = QString(251, u'a') + u".mp3"_s;
        // File systems such as ext4 limit a name in bytes: 125 two-byte letters and ".flac" make
        // 250 + 5 = 255 bytes in only 130 characters. Shortening the part file's name by
        // characters would not be enough here.
        const QString longestTwoByte = QString(125, u'é') + u".flac"_s;
        QTest::newRow("opens") << BlobKind::sealed << track << false << 022 << BlobPlacement::placed;
        QTest::newRow("opens, under another umask")
            << BlobKind::sealed << track << false << 002 << BlobPlacement::placed;
        QTest::newRow("opens to the longest name")
            << BlobKind::sealed << longest << false << 022 << BlobPlacement::placed;
        QTest::newRow("opens to the longest name in two-byte characters")
            << BlobKind::sealed << longestTwoByte << false << 022 << BlobPlacement::placed;
        QTest::newRow("other key") << BlobKind::otherKey << track << false << 022 << BlobPlacement::refused;
        QTest::newRow("tampered") << BlobKind::tampered << track << false << 022 << BlobPlacement::refused;
        QTest::newRow("other content")
            << BlobKind::otherContent << track << false << 022 << BlobPlacement::contentMismatch;
        QTest::newRow("target exists")
            << BlobKind::sealed << track << true << 022 << BlobPlacement::targetExists;
        QTest::newRow("target exists, longest name")
            << BlobKind::sealed << longest << true << 022 << BlobPlacement::targetExists;
        // With a file at the target, a foreign key still gives refused and other content still
        // gives contentMismatch. targetExists therefore tells the caller that the blob itself was
        // good and just needs another name.
        QTest::newRow("target exists, other key")
            << BlobKind::otherKey << track << true << 022 << BlobPlacement::refused;
        QTest::newRow("target exists, other content")
            << BlobKind::otherContent << track << true << 022 << BlobPlacement::contentMismatch;
    }

    void openingChecksTheContentAndTheTarget()
    {
        QFETCH(BlobKind, kind);
        QFETCH(QString, name);
        QFETCH(bool, targetThere);
        QFETCH(int, mask);
        QFETCH(BlobPlacement, expected);

        const QByteArray content = crypto::randomBytes(e2ee::kStreamChunkLength + 4000);
        const QString contentId = contentIdOf(content);
        QString blob;
        // A copy, so that the otherKey row can replace it. The index key stays this account's in
        // all rows, which leaves authentication as the sole reason for that row's refusal.
        SecretBytes fileKey = m_keys.fileKey;
        switch (kind) {
        case BlobKind::sealed:
            blob = sealFile(contentId, content);
            break;
        case BlobKind::otherKey:
            blob = sealFile(contentId, content);
            fileKey = m_service.deriveKeyMaterial(SecretBytes(QByteArray(32, 'o'))).fileKey;
            break;
        case BlobKind::tampered: {
            QByteArray bytes = test::readFile(sealFile(contentId, content));
            // Byte 100 lies past the 35 bytes before the ciphertext, so the header stays valid and
            // the change is found by the tag.
            bytes[100] = char(bytes.at(100) ^ 0x01);
            blob = writeInput(u"tampered.blob"_s, bytes);
            break;
        }
        case BlobKind::otherContent:
            // The same length as the identified content, so the sizes agree and only recomputing
            // the id from the opened bytes can tell the two apart.
            blob = sealAs(contentId, crypto::randomBytes(content.size()));
            break;
        }
        const QString target = targetThere ? path(u"music/existing/"_s + name) : path(u"music/new/"_s + name);
        if (targetThere) {
            // Written in place: a save beside it would need a name longer than the longest target's.
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
            QCOMPARE(file.write("previous content"), qint64(16));
        }

        // The umask belongs to the whole process. It is set after the inputs are written, so it
        // acts on the opening alone, and the guard below puts it back even when a failed check
        // returns early.
        const mode_t previousMask = ::umask(static_cast<mode_t>(mask));
        const auto restoreMask = qScopeGuard([previousMask] { ::umask(previousMask); });
        QCOMPARE(QCoro::waitFor(
                     m_service.decryptBlobFileToPath(contentId, blob, fileKey, m_keys.indexKey, target)),
            expected);

        if (expected == BlobPlacement::placed) {
            QVERIFY(test::readFile(target) == content);
            // With mask 022 this is 0644 and with 002 it is 0664. Two masks show that the mode
            // follows the user's setting: a part file kept private at 0600, or a fixed 0644, would
            // fail at least one row.
            QCOMPARE(permissionBits(target), 0666 & ~mask);
            QCOMPARE(entriesOf(path(u"music/new"_s)), QStringList {name});
        } else if (targetThere) {
            QCOMPARE(test::readFile(target), QByteArray("previous content"));
            QCOMPARE(entriesOf(path(u"music/existing"_s)), QStringList {name});
        } else {
            // Neither "new" nor "music" existed before, so both must be gone again after a
            // refusal.
            QVERIFY(!QFileInfo::exists(path(u"music"_s)));
        }
    }

    // Whatever is at the target when the opened file would take its name stays: a file that appeared
    // after the caller found the name free, an empty one, a link (even one to nowhere) or a folder.
    void placingNeverReplaces_data()
    {
        QTest::addColumn<std::function<void(const QString&)>>("occupy");

        using Occupy = std::function<void(const QString&)>;
        QTest::newRow("file") << Occupy([](const QString& target) { test::writeFile(target, "theirs"); });
        QTest::newRow("empty file") << Occupy(
            [](const QString& target) { test::writeFile(target, QByteArray()); });
        // QFileInfo::exists() follows links and reports this name as free, so a plain existence
        // test before a rename would replace the link.
        QTest::newRow("link to nowhere") << Occupy([](const QString& target) {
            QFile::link(QFileInfo(target).absolutePath() + u"/nowhere.mp3"_s, target);
        });
        QTest::newRow("link to a file") << Occupy([](const QString& target) {
            // One folder up from the target, that is music/elsewhere.mp3. There it stays out of
            // the folder listing below, and the test can check that the opened file was not
            // written through the link.
            const QString elsewhere = QFileInfo(target).absolutePath() + u"/../elsewhere.mp3"_s;
            test::writeFile(elsewhere, "elsewhere");
            QFile::link(elsewhere, target);
        });
        QTest::newRow("folder") << Occupy([](const QString& target) { QDir().mkpath(target); });
    }

    void placingNeverReplaces()
    {
        QFETCH(std::function<void(const QString&)>, occupy);
        const QByteArray content = crypto::randomBytes(3000);
        const QString contentId = contentIdOf(content);
        const QString blob = sealFile(contentId, content);
        const QString folder = m_dirs->makeFolder(u"music/Band"_s);
        const QString target = folder + u"/song.mp3"_s;

        // The caller found the name free; then something took it before the opening ended.
        QVERIFY(!QFileInfo::exists(target));
        occupy(target);
        // Both places are recorded before the opening and compared after it. In the rows without a
        // linked file, "elsewhere" is "nothing" both times.
        const QString before = snapshot(target);
        const QString elsewhere = snapshot(path(u"music/elsewhere.mp3"_s));
        // Makes sure that the row really put something there; otherwise the checks below would be
        // testing a free name.
        QVERIFY(before != u"nothing"_s);

        QCOMPARE(QCoro::waitFor(m_service.decryptBlobFileToPath(
                     contentId, blob, m_keys.fileKey, m_keys.indexKey, target)),
            BlobPlacement::targetExists);
        QCOMPARE(snapshot(target), before);
        QCOMPARE(snapshot(path(u"music/elsewhere.mp3"_s)), elsewhere);
        QCOMPARE(entriesOf(folder), QStringList {u"song.mp3"_s});

        // Beside it, under a free name, the same blob is placed.
        QCOMPARE(QCoro::waitFor(m_service.decryptBlobFileToPath(
                     contentId, blob, m_keys.fileKey, m_keys.indexKey, folder + u"/song (2).mp3"_s)),
            BlobPlacement::placed);
        QVERIFY(test::readFile(folder + u"/song (2).mp3"_s) == content);
    }

    void blobFiles_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::newRow("empty file") << qint64(0);
        QTest::newRow("small file") << qint64(1000);
        QTest::newRow("several pieces") << qint64(3 * e2ee::kStreamChunkLength + 123);
    }

    // The blob's name, place, permissions and length, and its way back to a file in new folders.
    void blobFiles()
    {
        QFETCH(qint64, length);
        const QByteArray content = crypto::randomBytes(length);
        const QString contentId = contentIdOf(content);
        const QString blob = sealFile(contentId, content);

        const QFileInfo info(blob);
        QCOMPARE(info.absolutePath(), QDir(QDir::tempPath()).absolutePath());
        // The first number is a time in microseconds, checked below against the clock. The second
        // is at most 1048575, that is 2 to the power 20 less one.
        const QRegularExpressionMatch match
            = QRegularExpression(u"^corvan_e2ee_(\\d+)_(\\d+)\\.bin$"_s).match(info.fileName());
        QVERIFY2(match.hasMatch(), qPrintable(info.fileName()));
        QVERIFY(match.captured(2).toLongLong() <= 1048575);
        const auto epochMicros = QDateTime::currentMSecsSinceEpoch() * 1000;
        // One hour in microseconds is 3600000000, more than a 32-bit int holds, hence the LL on
        // the first factor. The wide margin leaves room for a slow run and still catches a wrong
        // unit.
        QVERIFY(qAbs(match.captured(1).toLongLong() - epochMicros) < 3600LL * 1000 * 1000);
        // Qt reports the rights of the current user beside those of the owner, so the user bits
        // are masked out first. What remains must be reading and writing for the owner and nothing
        // for group or others.
        QCOMPARE(info.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(info.size(), length + 35);

        const QString target = path(u"library/tracks/Band/song.mp3"_s);
        QCOMPARE(QCoro::waitFor(m_service.decryptBlobFileToPath(
                     contentId, blob, m_keys.fileKey, m_keys.indexKey, target)),
            BlobPlacement::placed);
        QVERIFY(test::readFile(target) == content);
        QVERIFY(QFileInfo(target).isReadable());
    }

    void missingFiles()
    {
        // A missing file is an ordinary outcome and is answered by value: an empty SealedBlob,
        // refused, or no id. Compare unreadableFiles, where sealing and opening throw.
        QCOMPARE(QCoro::waitFor(m_service.encryptFileToBlob(
                     fixture::contentId, m_keys.fileKey, m_keys.indexKey, path(u"none"_s))),
            SealedBlob {});
        QCOMPARE(QCoro::waitFor(m_service.decryptBlobFileToPath(
                     fixture::contentId, path(u"none"_s), m_keys.fileKey, m_keys.indexKey, path(u"t.mp3"_s))),
            BlobPlacement::refused);
        QCOMPARE(QCoro::waitFor(m_service.computeContentIdForFile(m_keys.indexKey, path(u"none"_s))),
            std::nullopt);
        QVERIFY(leftBlobs().isEmpty());
        QVERIFY(!QFileInfo::exists(path(u"t.mp3"_s)));
    }

    // A path that exists but cannot be read as a file: sealing and opening pass the error on, the content
    // id gives nothing, and no blob or target is left behind.
    void unreadableFiles()
    {
        // A folder exists but cannot be read as a file, which gives a read error whatever the
        // user's rights are; taking away read permission would have no effect when the tests run
        // as root.
        const QString folder = m_dirs->makeFolder(u"a folder"_s);
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
            test::waitOrThrow(
                m_service.encryptFileToBlob(fixture::contentId, m_keys.fileKey, m_keys.indexKey, folder)));
        QVERIFY(leftBlobs().isEmpty());
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
            test::waitOrThrow(m_service.decryptBlobFileToPath(
                fixture::contentId, folder, m_keys.fileKey, m_keys.indexKey, path(u"t.mp3"_s))));
        QVERIFY(!QFileInfo::exists(path(u"t.mp3"_s)));
        QCOMPARE(QCoro::waitFor(m_service.computeContentIdForFile(m_keys.indexKey, folder)), std::nullopt);
    }

    void unwritableTargetIsRefused()
    {
        // A plain file stands where the target needs a folder, so the folder cannot be made. The
        // blob is the good fixture, so the refusal is about the target, and the file in the way
        // must keep its content.
        const QString file = writeInput(u"plain-file"_s, "x");
        QCOMPARE(openBlob(fixture::contentId, fixture::blob, file + u"/below/track.mp3"_s),
            BlobPlacement::refused);
        QCOMPARE(test::readFile(file), QByteArray("x"));
    }

    // RFC 4231 test cases 1, 2 and 6 through the streamed content id (the key stands in for indexKey).
    void contentIdKnownAnswers_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("expected");
        QTest::newRow("case 1") << QByteArray(20, '\x0b') << QByteArray("Hi There")
                                << u"b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"_s;
        QTest::newRow("case 2") << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
                                << u"5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"_s;
        // HMAC-SHA256 hashes a key longer than its 64-byte block before use. These 131 bytes take
        // that path, which the derived index keys, at 32 bytes, never do.
        QTest::newRow("case 6 (key longer than a block)")
            << QByteArray(131, '\xaa') << QByteArray("Test Using Larger Than Block-Size Key - Hash Key First")
            << u"60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"_s;
    }

    void contentIdKnownAnswers()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, data);
        QFETCH(QString, expected);
        QCOMPARE(QCoro::waitFor(
                     m_service.computeContentIdForFile(SecretBytes(key), writeInput(u"data.bin"_s, data))),
            std::optional(expected));
    }

    // Across pieces of the stream the id is the HMAC of the whole file, the same on every device with the
    // same password and different under another; always 64 lowercase hexadecimal characters.
    void contentIdsFollowThePassword()
    {
        const QByteArray content = crypto::randomBytes(2 * e2ee::kStreamChunkLength + 17);
        const QString file = writeInput(u"song.flac"_s, content);
        const QByteArray salt = "per-account-salt";
        // Walks the whole way from password to id, as a device does: master key, key material,
        // then the HMAC of the file under the index key. With file and salt held fixed, the
        // password is all that varies.
        const auto contentId = [&](const QString& password) {
            const SecretBytes masterKey = QCoro::waitFor(m_service.deriveMasterKey(password, salt));
            const E2eeKeyMaterial keys = m_service.deriveKeyMaterial(masterKey);
            return *QCoro::waitFor(m_service.computeContentIdForFile(keys.indexKey, file));
        };
        const QString onDeviceA = contentId(u"correct horse"_s);
        const QString onDeviceB = contentId(u"correct horse"_s);
        const QString otherPassword = contentId(u"correct horse!"_s);
        QCOMPARE(onDeviceA, onDeviceB);
        QVERIFY(onDeviceA != otherPassword);
        QVERIFY(QRegularExpression(u"^[a-f0-9]{64}$"_s).match(onDeviceA).hasMatch());

        // The reference value is computed with one update over the whole content, so a piece that
        // the streamed id skipped, repeated or took out of order would make the two differ.
        crypto::HmacSha256 whole(m_keys.indexKey.view());
        whole.update(content);
        QCOMPARE(QCoro::waitFor(m_service.computeContentIdForFile(m_keys.indexKey, file)),
            std::optional(QString::fromLatin1(whole.finish().toHex())));
    }

    void probes()
    {
        // Both master keys use the same salt, so the password alone decides which one matches the
        // probe.
        const SecretBytes right
            = QCoro::waitFor(m_service.deriveMasterKey(u"the right one"_s, "account-salt-001"));
        const SecretBytes wrong
            = QCoro::waitFor(m_service.deriveMasterKey(u"the wrong one"_s, "account-salt-001"));
        const E2eeProbeEnvelope probe = m_service.createProbe(right);
        QVERIFY(m_service.verifyProbe(right, probe));
        QVERIFY(!m_service.verifyProbe(wrong, probe));

        const QByteArray box = *e2ee::decodeBase64(probe.ciphertextBase64);
        const QByteArray probeKeyNonce = *e2ee::decodeBase64(probe.nonceBase64);
        const auto damaged = [&](QString nonce, QString box64) {
            return m_service.verifyProbe(right, E2eeProbeEnvelope {nonce, box64});
        };
        QVERIFY(!damaged(u"%%%"_s, probe.ciphertextBase64));
        QVERIFY(!damaged(probe.nonceBase64, u"%%%"_s));
        // Fifteen bytes is one less than a tag, so this must come back as false before any attempt
        // to split off the ciphertext.
        QVERIFY(!damaged(probe.nonceBase64, e2ee::encodeBase64(box.last(15))));
        QByteArray flipped = box;
        flipped[0] = char(flipped.at(0) ^ 0x01);
        QVERIFY(!damaged(probe.nonceBase64, e2ee::encodeBase64(flipped)));
        // A box that authenticates but holds another text is no probe.
        const SecretBytes probeKey = E2eeCryptoService::_hkdf(u"corvan:probe:v1"_s, right);
        // Sealed with the true probe key and nonce, so decryption succeeds; the opened text must
        // then equal the probe text. The next case adds one trailing blank, so the comparison may
        // neither trim nor accept a mere prefix.
        QVERIFY(!damaged(probe.nonceBase64,
            e2ee::encodeBase64(crypto::aesGcmSeal(probeKey, probeKeyNonce, "corvan-probe-v2"))));
        QVERIFY(!damaged(probe.nonceBase64,
            e2ee::encodeBase64(crypto::aesGcmSeal(probeKey, probeKeyNonce, "corvan-probe-v1 "))));
    }
};

}  // namespace corvan

// Starts a QCoreApplication without a GUI: the tests need an event loop for the waits on the
// service's tasks, but no display.
QTEST_GUILESS_MAIN(corvan::TestE2eeCryptoService)
#include "test_e2ee_crypto_service.moc"
