// Pure rules of the library: tag text repair, path rules, context sanitising helpers.
#include "state/library_controller.h"

#include "core/files.h"
#include "core/log.h"
#include "services/library_scanner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Decides how a track's texts and path are stored: it repairs wrongly decoded titles and artists,
// converts between relative and absolute paths, and moves files from "encrypted/" to readable
// names under "tracks/". Most of it is plain text work; the migration changes the disk and
// _needsNormalizing looks at it. The latter repeats the same steps on a copy to tell whether a
// track would change, so a new rule has to be added there too. Paths are normalised first, because
// the test for encrypted objects expects a relative one.
QString baseNameWithoutExtension(const QString& path)
{
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    // Only the last dot counts, so "a.b.mp3" gives "a.b". A leading dot is part of the name:
    // ".hidden" stays whole.
    return dot > 0 ? name.left(dot) : name;
}

// What a decoder puts in place of bytes it cannot read.
constexpr char16_t kReplacementCharacter = 0xFFFD;

bool isContentUri(const QString& path)
{
    return StorageService::isContentUri(path);
}

}  // namespace

// A replacement character means that the original bytes are already lost, so decoding again cannot
// bring the text back.
bool LibraryController::_looksBroken(const QString& text)
{
    return text.contains(QChar(kReplacementCharacter));
}

// The listed characters are lead bytes of two-byte UTF-8 sequences as they look in Latin-1: "é" is
// C3 A9 and shows up as "Ã©". One hit is enough, so this is only a suspicion; correct text with
// "Ñ" matches as well, and _fixMojibake decides by trying to decode it.
bool LibraryController::_looksMojibake(const QString& text)
{
    for (const QChar c : text) {
        switch (c.unicode()) {
        case kReplacementCharacter:
        case 0x00C3:
        case 0x00C2:
        case 0x00D0:
        case 0x00D1:
        case 0x00D8:
        case 0x00DE:
            return true;
        default:
            break;
        }
    }
    return false;
}

QString LibraryController::_fixMojibake(const QString& text)
{
    if (!_looksMojibake(text)) {
        return text;
    }
    // UTF-8 bytes that were once read as Latin-1: take the characters back as bytes and decode them.
    QByteArray bytes;
    bytes.reserve(text.size());
    for (const QChar c : text) {
        // Such a character cannot stem from a single Latin-1 byte, so the text was not damaged in
        // this way and is left unchanged.
        if (c.unicode() > 0xFF) {
            return text;
        }
        bytes.append(char(c.unicode()));
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString repaired = QString(decoder(bytes)).trimmed();
    // The repair counts only if the result looks right. "CafÃ©" turns into "Café", while the bytes
    // D1 75 of "Ñu" are no valid UTF-8 and the original is kept.
    if (_looksMojibake(repaired) || _looksBroken(repaired)) {
        return text;
    }
    return repaired;
}

// Makes a path relative to the storage root: with root "/music", "/music/a/../b.mp3" becomes
// "b.mp3". A path outside the root stays absolute, and content URIs are returned untouched.
QString LibraryController::_normalizeTrackPath(const QString& path, const QString& storageRoot)
{
    if (path.isEmpty() || isContentUri(path)) {
        return path;
    }
    const QString normalized = QDir::cleanPath(path);
    if (isContentUri(storageRoot)) {
        return normalized;
    }
    if (QDir::isAbsolutePath(normalized) && !storageRoot.isEmpty()) {
        const QString root = QDir::cleanPath(storageRoot);
        // The closing slash keeps "/music2/a.mp3" from passing as a file below "/music".
        const QString prefix = root.endsWith(u'/') ? root : root + u'/';
        if (normalized.startsWith(prefix)) {
            return normalized.mid(prefix.size());
        }
    }
    return normalized;
}

// The way back from a stored path to one that can be opened. Below a content URI root a relative
// path cannot be joined and is returned as it is.
QString LibraryController::_resolveTrackPath(const QString& path, const QString& storageRoot)
{
    if (path.isEmpty() || isContentUri(path)) {
        return path;
    }
    if (QDir::isAbsolutePath(path)) {
        return QDir::cleanPath(path);
    }
    if (isContentUri(storageRoot)) {
        return path;
    }
    return QDir::cleanPath(joinPath(storageRoot, path));
}

bool LibraryController::_isEncryptedObjectPath(const QString& path)
{
    QString slashed = path;
    slashed.replace(u'\\', u'/');
    if (!slashed.startsWith(u"encrypted/"_s)) {
        return false;
    }
    // The missing extension is part of the test: "encrypted/ab12" qualifies, "encrypted/song.mp3"
    // does not.
    return LibraryScanner::extensionOf(slashed).isEmpty();
}

// Makes one path component out of free text: "AC/DC:  Live" becomes "AC_DC_ Live". As slashes are
// replaced, a title cannot add folders to the path.
QString LibraryController::_cleanFileName(const QString& text)
{
    static const QRegularExpression forbidden(uR"([\\/:*?"<>|])"_s);
    static const QRegularExpression whitespace(uR"(\s+)"_s);
    QString cleaned = text;
    cleaned.replace(forbidden, u"_"_s);
    cleaned.replace(whitespace, u" "_s);
    return cleaned.trimmed();
}

// Artist "Ana", title "Song", format "mp3" and a uid starting "12345678-" give "tracks/Ana -
// Song-12345678.mp3". There is no result without a title or when the format is not a known audio
// type.
std::optional<QString> LibraryController::_readableRelativePathForTrack(const Track& track)
{
    const QString title = _cleanFileName(track.title.trimmed());
    if (title.isEmpty()) {
        return std::nullopt;
    }
    const QString artist = _cleanFileName(track.artist.value_or(QString()).trimmed());
    QString format = track.format.value_or(QString()).trimmed().toLower();
    if (format.isEmpty()) {
        format = LibraryScanner::extensionOf(track.path).mid(1);
    }
    const QString extension = format.startsWith(u'.') ? format : u'.' + format;
    // The check takes a file name, so the extension is tried on a dummy one such as "x.mp3".
    if (!LibraryScanner::isAudioFileName(QString(u"x"_s + extension))) {
        return std::nullopt;
    }
    QString uid = track.trackUid;
    uid.remove(u'-');
    // Part of the uid keeps two tracks with the same artist and title from claiming one file.
    const QString suffix = uid.isEmpty() ? QString() : u'-' + uid.left(8);
    const QString name = (artist.isEmpty() ? QString() : artist + u" - "_s) + title + suffix + extension;
    return u"tracks/"_s + name;
}

// Returns the new relative path for the caller to store; track.path itself is not changed here. No
// result means that the track keeps its present path.
std::optional<QString> LibraryController::_migrateEncryptedTrackPath(Track& track, const QString& storageRoot)
{
    if (storageRoot.isEmpty() || isContentUri(storageRoot)) {
        return std::nullopt;
    }
    const QString relative = _normalizeTrackPath(track.path, storageRoot);
    if (!_isEncryptedObjectPath(relative)) {
        return std::nullopt;
    }
    // Both ends must lie inside the folder: the track's path and its title came from another device.
    const std::optional<QString> encryptedFile = _confinedStoragePath(relative, storageRoot);
    if (!encryptedFile || !QFileInfo(*encryptedFile).isFile()) {
        return std::nullopt;
    }
    const std::optional<QString> readable = _readableRelativePathForTrack(track);
    if (!readable || readable->isEmpty()) {
        return std::nullopt;
    }
    const std::optional<QString> confinedReadable = _confinedStoragePath(*readable, storageRoot);
    if (!confinedReadable) {
        logLine(u"Refused path from sync outside the storage folder: "_s + *readable);
        return std::nullopt;
    }
    const QString readableFile = *confinedReadable;
    const QFileInfo target(readableFile);
    if (!target.exists()) {
        // If the folder cannot be made or the file cannot be moved, the track stays as it was and
        // a later call can try again.
        if (!QDir().mkpath(target.absolutePath()) || !QFile::rename(*encryptedFile, readableFile)) {
            return std::nullopt;
        }
        track.hasLocalFile = true;
        track.storageReady = true;
        return readable;
    }
    // A target of equal size counts as the file already moved, and the encrypted copy goes. With
    // another size both files stay and the path is kept.
    if (target.size() == QFileInfo(*encryptedFile).size()) {
        QFile::remove(*encryptedFile);
        return readable;
    }
    return std::nullopt;
}

void LibraryController::_normalizeNames(Track& track)
{
    QString title = _fixMojibake(track.title).trimmed();
    if (title.isEmpty() || _looksBroken(title)) {
        // The fallback reads track.path, so the path should be normalised before this runs.
        title = baseNameWithoutExtension(track.path);
    }
    track.title = title;
    if (track.artist) {
        const QString artist = _fixMojibake(*track.artist).trimmed();
        track.artist = artist.isEmpty() ? std::nullopt : std::optional(artist);
    }
}

// Works on a copy, so neither the track nor the disk is changed.
bool LibraryController::_needsNormalizing(const Track& track, const QString& storageRoot)
{
    Track normal = track;
    normal.path = _normalizeTrackPath(track.path, storageRoot);
    if (normal.path != track.path || track.trackUid.isEmpty()) {
        return true;
    }
    // A file under its content id that _migrateEncryptedTrackPath would move (only looked at here).
    if (!storageRoot.isEmpty() && !isContentUri(storageRoot) && _isEncryptedObjectPath(normal.path)) {
        const std::optional<QString> file = _confinedStoragePath(normal.path, storageRoot);
        if (file && QFileInfo(*file).isFile()) {
            return true;
        }
    }
    // Runs after the path was set on the copy, since an unusable title is replaced by the file
    // name.
    _normalizeNames(normal);
    return normal.title != track.title || normal.artist != track.artist;
}

}  // namespace corvan
