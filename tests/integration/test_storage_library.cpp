// The selected storage and the library that follows it, wired as the composition root wires them, over
// real folders and databases (tags from a prepared reader).
#include "test_support.h"

#include "composition_root.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"

#include <QFileInfo>

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

QCoro::Task<> forgetAndNote(StorageController* storage, QStringList paths, bool* done)
{
    co_await storage->forgetStorages(paths);
    *done = true;
}

// A music folder with one file, saved as the selected storage.
struct SavedSelection {
    test::TestDirs dirs;
    test::FakeTagReader tags;
    QString music;

    SavedSelection()
    {
        music = dirs.makeFolder(u"music"_s);
        test::writeFile(music + u"/a.mp3"_s, "audio");
        test::writeJson(dirs.appSupportDirs().current + u"/app_settings.json"_s,
            AppSettings {{test::storage(u"S"_s, music)}, music}.toJson());
    }
};

}  // namespace

class TestStorageLibrary : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The router and the home screen bring the library into being while the storage state is being
    // replaced (the saved selection has just loaded). The library must open and scan that storage once.
    void aLibraryCreatedDuringAReplacementOpensTheStorageOnce()
    {
        SavedSelection saved;
        CompositionRoot root(test::platformWith(saved.tags), saved.dirs.appSupportDirs());
        StorageController& storage = root.storageControllerProvider();
        LibraryController* library = nullptr;
        int scansEnded = 0;
        QObject::connect(&storage, &StorageController::stateChanged, &storage, [&] {
            if (library == nullptr && storage.state().selected) {
                library = &root.libraryControllerProvider();
                QObject::connect(library, &LibraryController::stateChanged, library,
                    [&](const LibraryState& previous, const LibraryState& next) {
                        scansEnded += previous.isScanning && !next.isScanning ? 1 : 0;
                    });
            }
        });
        test::waitUntilLoaded(storage);
        QTRY_VERIFY(library != nullptr && library->state().storage && !library->state().isScanning);

        // One more change of the same storage: once it has been applied, every earlier one has too.
        QCoro::waitFor(library->onStorageChanged(storage.state().selected));
        QCOMPARE(library->state().tracks.size(), 1);
        QCOMPARE(scansEnded, 2);
    }

    // Forgetting the open storage while its scan reads tags: the meta folder is deleted only once the
    // library has let go of it, so nothing (covers, context, database) is written back afterwards.
    void forgettingTheOpenStorageLeavesNoMetaFolderBehind()
    {
        SavedSelection saved;
        CompositionRoot root(test::platformWith(saved.tags), saved.dirs.appSupportDirs());
        StorageController& storage = root.storageControllerProvider();
        test::waitUntilLoaded(storage);
        LibraryController& library = root.libraryControllerProvider();
        QTRY_VERIFY(library.state().storage && !library.state().isScanning);
        QCoro::waitFor(library.whenContextSaved());
        QVERIFY(QFileInfo::exists(saved.music + u"/.corvan/context.json"_s));

        test::writeFile(saved.music + u"/b.mp3"_s, "audio");
        saved.tags.tags.insert(u"b.mp3"_s,
            AudioTag {u"b"_s, std::nullopt, std::nullopt,
                {TagPicture {TagPicture::Type::frontCover, u"image/png"_s, QByteArray(64, 'p')}}});
        saved.tags.hold = true;
        const int readsBefore = saved.tags.readsStarted;
        QCoro::Task<> scanning = library.scanIfNeeded(true);
        QTRY_VERIFY(saved.tags.readsStarted > readsBefore);

        bool forgotten = false;
        QCoro::Task<> forgetting = forgetAndNote(&storage, {saved.music}, &forgotten);
        // Long enough for the folder to be deleted if nothing waits for the library.
        const bool forgottenWhileReading = QTest::qWaitFor([&] { return forgotten; }, 500);
        saved.tags.hold = false;
        QCoro::waitFor(std::move(forgetting));
        QCoro::waitFor(std::move(scanning));
        QTRY_VERIFY(!library.state().storage && !library.isDatabaseOpen());
        QTest::qWait(100);

        QVERIFY(!forgottenWhileReading);
        QVERIFY(!storage.state().selected);
        QVERIFY(!QFileInfo::exists(saved.music + u"/.corvan"_s));
        QCOMPARE(test::readFile(saved.music + u"/a.mp3"_s), QByteArray("audio"));
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestStorageLibrary)
#include "test_storage_library.moc"
