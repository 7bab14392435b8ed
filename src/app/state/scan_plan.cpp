#include "state/scan_plan.h"

#include "state/library_controller.h"

#include <QFileInfo>
#include <QHash>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

QString signatureOf(qint64 size, qint64 modifiedMs)
{
    return QString::number(size) + u':' + QString::number(modifiedMs);
}

}  // namespace

Listing listStorage(const QString& root)
{
    Listing listing;
    listing.files = LibraryScanner::_listAudioFilesSync(root);
    listing.fingerprint = LibraryScanner::fingerprintForFiles(listing.files);
    return listing;
}

ScanPlan planScan(QList<Track> existing, const QList<FileMeta>& files, const QString& root)
{
    ScanPlan plan;
    plan.existing = std::move(existing);
    QHash<QString, qsizetype> byPath;
    QHash<QString, QList<qsizetype>> bySignature;
    plan.existingPaths.resize(plan.existing.size());
    for (qsizetype i = 0; i < plan.existing.size(); ++i) {
        const Track& track = plan.existing.at(i);
        plan.existingPaths[i] = LibraryController::_normalizeTrackPath(track.path, root);
        byPath.insert(plan.existingPaths.at(i), i);
        bySignature[signatureOf(track.size, toMillis(track.modifiedAt))].append(i);
    }
    plan.relativePaths.resize(files.size());
    plan.listedPaths.reserve(files.size());
    for (qsizetype i = 0; i < files.size(); ++i) {
        plan.relativePaths[i] = LibraryController::_normalizeTrackPath(files.at(i).path, root);
        plan.listedPaths.insert(plan.relativePaths.at(i));
    }
    plan.owner = QList<qsizetype>(files.size(), -1);
    QSet<qsizetype> claimed;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (const auto it = byPath.constFind(plan.relativePaths.at(i)); it != byPath.cend()) {
            plan.owner[i] = *it;
            continue;
        }
        const auto candidates = bySignature.constFind(signatureOf(files.at(i).size, files.at(i).modifiedMs));
        if (candidates == bySignature.cend()) {
            continue;
        }
        for (const qsizetype candidate : *candidates) {
            if (!plan.listedPaths.contains(plan.existingPaths.at(candidate))
                && !claimed.contains(candidate)) {
                claimed.insert(candidate);
                plan.owner[i] = candidate;
                break;
            }
        }
    }
    // A tag is read again only where the file is not the one its record was made from: a tag changes
    // the file, so same size and same modification time (to the millisecond) at the same path mean the
    // same tag. Covers that went missing from the meta folder are made again.
    plan.unchanged = QList<bool>(files.size(), false);
    QList<bool> owned(plan.existing.size(), false);
    for (qsizetype i = 0; i < files.size(); ++i) {
        const qsizetype index = plan.owner.at(i);
        if (index < 0) {
            continue;
        }
        owned[index] = true;
        const Track& track = plan.existing.at(index);
        const FileMeta& file = files.at(i);
        plan.unchanged[i] = track.hasLocalFile && track.storageReady && !track.trackUid.isEmpty()
            && track.path == plan.relativePaths.at(i) && track.size == file.size
            && toMillis(track.modifiedAt) == file.modifiedMs && track.format
            && (!track.artworkPath || track.artworkPath->isEmpty()
                || QFileInfo::exists(LibraryController::_resolveTrackPath(*track.artworkPath, root)));
    }
    for (qsizetype i = 0; i < plan.existing.size() && !plan.anyVanished; ++i) {
        plan.anyVanished = !owned.at(i) && !plan.listedPaths.contains(plan.existingPaths.at(i))
            && plan.existing.at(i).hasLocalFile;
    }
    return plan;
}

QList<Track> vanishedTracks(const ScanPlan& plan)
{
    const QSet<qsizetype> owners(plan.owner.cbegin(), plan.owner.cend());
    QList<Track> vanished;
    for (qsizetype i = 0; i < plan.existing.size(); ++i) {
        if (!owners.contains(i) && !plan.listedPaths.contains(plan.existingPaths.at(i))
            && plan.existing.at(i).hasLocalFile) {
            Track track = plan.existing.at(i);
            track.hasLocalFile = false;
            vanished.append(track);
        }
    }
    return vanished;
}

}  // namespace corvan
