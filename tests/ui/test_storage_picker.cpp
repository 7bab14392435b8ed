// The storage picker on the offscreen platform, with a folder picker that answers at once.
#include "test_support.h"

#include "app.h"
#include "composition_root.h"
#include "l10n/app_localizations.h"
#include "routes.h"
#include "screens/storage_picker_screen.h"
#include "services/storage_service.h"
#include "widgets/primary_action_button.h"
#include "widgets/snack_bar.h"

#include <QFileInfo>
#include <QLabel>
#include <QToolButton>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvan {

// Runs the whole application inside the test process, with fakes for the folder picker and the tag
// reader, and follows each action through to the screen, the route, the storage state and the
// files on disk. Each test builds a Fixture, which returns once the stored state has loaded. Tests
// set the fake picker's next answer and click real widgets; add ends on the home route and manage
// leads back to the storage list, so repeated adds need a manage between them.
class TestStoragePicker : public QObject {
    Q_OBJECT

private:
    // Member order matters, as destruction runs backwards: the app goes first, then the root it
    // refers to, then the fakes and folders handed to that root.
    struct Fixture {
        test::TestDirs dirs;
        test::FakeFolderPicker folderPicker;
        test::FakeTagReader tags;
        std::unique_ptr<CompositionRoot> root;
        std::unique_ptr<CorvanApp> app;

        Fixture()
        {
            root = std::make_unique<CompositionRoot>(
                test::platformWith(tags, &folderPicker), dirs.appSupportDirs());
            app = std::make_unique<CorvanApp>(*root);
            app->resize(1100, 720);
            app->show();
            test::waitUntilLoaded(root->storageControllerProvider());
        }

        StorageController& storage() { return root->storageControllerProvider(); }
        Router& router() { return root->routerProvider(); }
        // Null while another screen is shown, for example on the home route after add.
        StoragePickerScreen* picker() { return qobject_cast<StoragePickerScreen*>(app->currentScreen()); }

        // Needs the picker on screen. Returns null when no row carries the path.
        QWidget* row(const QString& path)
        {
            for (QWidget* row : picker()->findChildren<QWidget*>(u"storageRow"_s)) {
                // isHidden asks only whether the row itself was hidden, so a row still counts
                // while a parent is not yet shown.
                if (!row->isHidden() && row->property("storagePath").toString() == path) {
                    return row;
                }
            }
            return nullptr;
        }

        // Picks `folder` through the folder picker and waits for the library to open.
        bool add(const QString& folder)
        {
            // Must be set before the click, because the fake picker answers at once.
            folderPicker.answer = folder;
            QTest::mouseClick(
                picker()->findChild<PrimaryActionButton*>(u"addStorageButton"_s), Qt::LeftButton);
            return QTest::qWaitFor([&] { return router().location() == routes::home; }, 5000);
        }

        // Opens the storage list and waits until every storage has its row (the rows are rebuilt on a
        // later turn of the event loop, which a loaded machine can delay).
        [[nodiscard]] bool manage()
        {
            router().go(routes::storageManage);
            return QTest::qWaitFor(
                [&] {
                    if (!picker()) {
                        return false;
                    }
                    for (const StorageInfo& info : storage().state().storages) {
                        if (!row(info.path)) {
                            return false;
                        }
                    }
                    return true;
                },
                5000);
        }
    };

    // Holds the button down until the press counts as long, then lets go.
    static void longPress(StoragePickerScreen* picker, QWidget* row)
    {
        QTest::mousePress(row, Qt::LeftButton);
        // Keeps the event loop turning while the button is held, without which the press could not
        // ripen into a long one.
        QTRY_VERIFY(picker->isSelectionMode());
        // This release must not count as a tap, which would unmark the row again and end selection
        // mode.
        QTest::mouseRelease(row, Qt::LeftButton);
    }

private Q_SLOTS:
    void firstRunShowsEmptyPicker()
    {
        Fixture f;
        QVERIFY(f.picker());
        const auto* notice = f.picker()->findChild<QLabel*>(u"emptyNotice"_s);
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->text(), u"No storages yet"_s);
        QCOMPARE(f.picker()->findChild<PrimaryActionButton*>(u"addStorageButton"_s)->text(),
            u"Add storage folder"_s);
    }

    void addingAFolderOpensTheLibrary()
    {
        Fixture f;
        const QString music = f.dirs.makeFolder(u"My Music"_s);
        QVERIFY(f.add(music));

        const StorageService service;
        // Choosing a folder also prepares it on disk: a database folder and a linkage file holding
        // the same id as the stored entry.
        QVERIFY(QFileInfo(service.dbDirPath(music)).isDir());
        const Json linkage = test::readJson(service.linkageFilePath(music));
        const StorageInfo& selected = *f.storage().state().selected;
        QCOMPARE(selected.path, music);
        QCOMPARE(selected.name, u"My Music"_s);
        QVERIFY(!selected.isInternal);
        QCOMPARE(test::dump(linkage["local_storage_id"]), test::dump(toStd(selected.id)));
        QVERIFY(!QUuid::fromString(selected.id).isNull());

        // Adding the same folder again keeps one entry, at the end, selected.
        const QString other = f.dirs.makeFolder(u"Other"_s);
        QVERIFY(f.manage());
        // With a second storage in between, the first is no longer last, so its move back to the
        // end can be seen.
        QVERIFY(f.add(other));
        QVERIFY(f.manage());
        QVERIFY(f.add(music + u'/'));  // the same folder, written differently
        QCOMPARE(f.storage().state().storages.size(), 2);
        QCOMPARE(f.storage().state().storages.last().path, music);
        QCOMPARE(f.storage().state().selected->id, selected.id);
    }

    void selectionModeMarksAndForgets()
    {
        Fixture f;
        const QString a = f.dirs.makeFolder(u"a"_s);
        const QString b = f.dirs.makeFolder(u"b"_s);
        // Lies next to the meta folder, not inside it, and so shows later how far forgetting
        // deletes.
        test::writeFile(a + u"/song.mp3"_s, "audio");
        QVERIFY(f.add(a));
        QVERIFY(f.manage());
        QVERIFY(f.add(b));
        QVERIFY(f.manage());
        auto* picker = f.picker();
        QVERIFY(picker);
        auto* forget = picker->findChild<QToolButton*>(u"forgetButton"_s);
        QVERIFY(!forget->isVisible());

        // A long press starts selection mode; tapping the only marked row ends it.
        longPress(picker, f.row(a));
        QVERIFY(picker->isSelectionMode());
        QCOMPARE(picker->markedPaths(), QSet<QString> {a});
        QVERIFY(forget->isVisible() && forget->isEnabled());
        QTest::mouseClick(f.row(a), Qt::LeftButton);
        QVERIFY(!picker->isSelectionMode());
        QVERIFY(picker->markedPaths().isEmpty());

        // Tap toggles marks while selecting; Cancel clears them.
        longPress(picker, f.row(a));
        QTest::mouseClick(f.row(b), Qt::LeftButton);
        QCOMPARE(picker->markedPaths(), (QSet<QString> {a, b}));
        QTest::mouseClick(picker->findChild<QToolButton*>(u"cancelButton"_s), Qt::LeftButton);
        QVERIFY(!picker->isSelectionMode());
        QVERIFY(picker->markedPaths().isEmpty());

        // A secondary click is a long press too. Forget deletes the meta folder and keeps the music.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), f.row(a)->mapToGlobal(QPoint(5, 5)));
        QCoreApplication::sendEvent(f.row(a), &menu);
        QCOMPARE(picker->markedPaths(), QSet<QString> {a});
        QTest::mouseClick(forget, Qt::LeftButton);
        // Polled, so the test holds whether the storage is forgotten during the click or on a
        // later turn of the event loop.
        QTRY_COMPARE(f.storage().state().storages.size(), 1);
        QTRY_VERIFY(!picker->isSelectionMode());
        QVERIFY(!QFileInfo::exists(StorageService().hiddenDirPath(a)));
        QCOMPARE(test::readFile(a + u"/song.mp3"_s), QByteArray("audio"));
        // The route stays because b, added last, is the selected storage; only forgetting that one
        // changes the screen's role.
        QCOMPARE(f.router().location(), routes::storageManage);

        // Forgetting the selected storage returns the picker to its first-run role.
        longPress(picker, f.row(b));
        QTest::mouseClick(forget, Qt::LeftButton);
        QTRY_VERIFY(!f.storage().state().selected.has_value());
        QCOMPARE(locationPath(f.router().location()), routes::storage);
        // Asks for the picker afresh instead of using the pointer from above, since the changed
        // route may bring another screen object.
        QTRY_VERIFY(f.picker() && f.picker()->findChild<QLabel*>(u"emptyNotice"_s)->isVisible());
    }

    void tappingARowOpensThatStorage()
    {
        Fixture f;
        const QString a = f.dirs.makeFolder(u"a"_s);
        const QString b = f.dirs.makeFolder(u"b"_s);
        QVERIFY(f.add(a));
        QVERIFY(f.manage());
        QVERIFY(f.add(b));
        QVERIFY(f.manage());
        QTest::mouseClick(f.row(a), Qt::LeftButton);
        QCOMPARE(f.storage().state().selected->path, a);
        QCOMPARE(f.router().location(), routes::home);
        // Opening a storage moves it to the end, so the order a, b becomes b, a.
        QCOMPARE(f.storage().state().storages.last().path, a);
    }

    // Each row makes a folder unusable in its own way: no file system path, a name already taken,
    // or no right to write.
    void refusedFoldersShowANotice_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("document location") << u"content"_s;
        QTest::newRow("meta path taken by a file") << u"file"_s;
        QTest::newRow("read-only folder") << u"readonly"_s;
    }

    void refusedFoldersShowANotice()
    {
        QFETCH(QString, kind);
        Fixture f;
        QString folder;
        QString expected = appLocalizationsEn().storageCannotCreateMetaFolder();
        if (kind == u"content"_s) {
            // A document address rather than a path, so it gets its own message asking for another
            // kind of folder.
            folder = u"content://com.android.externalstorage.documents/tree/primary%3AMusic"_s;
            expected = appLocalizationsEn().storagePickInternalFolder();
        } else if (kind == u"file"_s) {
            folder = f.dirs.makeFolder(u"music"_s);
            // A plain file occupies the path of the meta folder, so that folder cannot be created.
            test::writeFile(StorageService().hiddenDirPath(folder), "not a folder");
        } else {
            // Root may write regardless of permission bits, so the folder would be accepted and
            // the test would fail for the wrong reason.
            if (geteuid() == 0) {
                QSKIP("permissions do not restrict the superuser");
            }
            folder = f.dirs.makeFolder(u"readonly"_s);
            // Read and execute without write: the folder can be opened and listed, but nothing can
            // be created in it.
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }

        f.folderPicker.answer = folder;
        QTest::mouseClick(f.picker()->findChild<PrimaryActionButton*>(u"addStorageButton"_s), Qt::LeftButton);
        QTRY_COMPARE(SnackBar::currentText(f.app.get()), expected);
        QVERIFY(f.storage().state().storages.isEmpty());
        QCOMPARE(f.router().location(), routes::storage);
        // A refusal must come before anything is saved, so not even an empty settings file may
        // appear.
        QVERIFY(!QFileInfo::exists(f.dirs.appSupportDirs().current + u"/app_settings.json"_s));
    }

    void cancelledPickerChangesNothing()
    {
        Fixture f;
        // An empty answer stands for a dialog closed without a choice.
        f.folderPicker.answer = std::nullopt;
        QTest::mouseClick(f.picker()->findChild<PrimaryActionButton*>(u"addStorageButton"_s), Qt::LeftButton);
        // Shows that the click did reach the picker; otherwise the checks below would pass for a
        // dead button.
        QCOMPARE(f.folderPicker.calls, 1);
        // Lets queued work run first, so a late change or notice would be caught.
        QCoreApplication::processEvents();
        QVERIFY(f.storage().state().storages.isEmpty());
        QVERIFY(SnackBar::currentText(f.app.get()).isEmpty());
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestStoragePicker)
#include "test_storage_picker.moc"
