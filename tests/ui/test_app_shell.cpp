// Start-up, the root view, the settings drawer and switching language, on the offscreen platform.
#include "test_support.h"

#include "app.h"
#include "composition_root.h"
#include "l10n/app_localizations.h"
#include "main.h"
#include "native_services.h"
#include "qt_folder_picker.h"
#include "routes.h"
#include "screens/home_screen.h"
#include "screens/settings_drawer.h"
#include "screens/storage_picker_screen.h"
#include "screens/sync_settings_screen.h"
#include "screens/track_list_paged.h"
#include "state/locale_controller.h"
#include "widgets/title_bar.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QToolButton>

using namespace Qt::StringLiterals;

namespace corvan {

// Counts Show events by filtering another object's events, so a window that is shown, hidden and
// shown again counts as 2 even though it ends up visible.
class ShowCounter final : public QObject {
public:
    int shows = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        shows += event->type() == QEvent::Show ? 1 : 0;
        // False passes the event on to the window. Returning true would swallow events the window
        // needs.
        return false;
    }
};

class TestAppShell : public QObject {
    Q_OBJECT

private:
    // Writes the settings before a root is built on the same directories, so start-up finds one
    // storage and the same path as the selected one.
    static void saveSelection(const test::TestDirs& dirs, const QString& music)
    {
        test::writeJson(dirs.appSupportDirs().current + u"/app_settings.json"_s,
            AppSettings {{test::storage(u"S"_s, music)}, music}.toJson());
    }

    // Takes the first TitleBar below the screen without a null check, so the screen must have one.
    static QString titleOf(QWidget* screen) { return screen->findChild<TitleBar*>()->title(); }

private Q_SLOTS:
    void startUpPreparesAndShowsTheWindowOnce()
    {
        test::TestDirs dirs;
        QMainWindow window;
        ShowCounter counter;
        // Installed before startApp, so the very first show is counted too.
        window.installEventFilter(&counter);
        const auto services = registerNativeServices(window);
        test::FakeTagReader tags;
        PlatformServices platform = services->platformServices();
        // Replaced before startApp receives the platform. The fake is declared before the app and
        // so is destroyed after it.
        platform.tagReader = &tags;
        const auto app = startApp(window, platform, dirs.appSupportDirs());

        // Not shown before the options apply.
        QVERIFY(!window.isVisible());
        QTRY_VERIFY(window.isVisible());
        QCOMPARE(window.size(), QSize(1100, 720));
        QCOMPARE(window.minimumSize(), QSize(900, 600));
        QCOMPARE(window.windowTitle(), u"Corvan"_s);
        QCOMPARE(window.centralWidget(), app->view());
        // Gives a late second show time to arrive. Without the wait, a count of 1 could just mean
        // it had not happened yet.
        QTest::qWait(50);
        QCOMPARE(counter.shows, 1);
        // These directories hold no saved settings, so start-up ends at the storage picker rather
        // than home.
        QVERIFY(qobject_cast<StoragePickerScreen*>(app->view()->currentScreen()));
    }

    void savedSelectionOpensHomeWithoutUserAction()
    {
        test::TestDirs dirs;
        saveSelection(dirs, dirs.makeFolder(u"music"_s));
        test::FakeTagReader tags;
        CompositionRoot root {test::platformWith(tags), dirs.appSupportDirs()};
        CorvanApp app {root};
        app.show();
        QTRY_VERIFY(qobject_cast<HomeScreen*>(app.currentScreen()));
        auto* home = qobject_cast<HomeScreen*>(app.currentScreen());
        // The expected name is the one given to makeFolder, not the "S" stored with the settings.
        QCOMPARE(home->settingsDrawer()->findChild<QWidget*>(u"storageItem"_s)->accessibleName(), u"music"_s);
    }

    void drawerLeadsToSettingsAndLanguageSwitchesEverywhere()
    {
        test::TestDirs dirs;
        saveSelection(dirs, dirs.makeFolder(u"music"_s));
        test::FakeTagReader tags;
        CompositionRoot root {test::platformWith(tags), dirs.appSupportDirs()};
        CorvanApp app {root};
        app.resize(1100, 720);
        app.show();
        QTRY_VERIFY(qobject_cast<HomeScreen*>(app.currentScreen()));
        auto* home = qobject_cast<HomeScreen*>(app.currentScreen());

        // The drawer: title, account line, storage; "Account & Sync" pushes the settings over home.
        QTest::mouseClick(home->findChild<QToolButton*>(u"menuButton"_s), Qt::LeftButton);
        SettingsDrawer* drawer = home->settingsDrawer();
        QVERIFY(drawer->isOpen());
        QTest::keyClick(drawer, Qt::Key_Escape);
        QVERIFY(!drawer->isOpen());
        drawer->open();
        QTest::mouseClick(drawer->findChild<QWidget*>(u"accountAndSyncItem"_s), Qt::LeftButton);
        // Home stays on the stack beneath the settings, which is why the back step further down
        // finds the same screen object again.
        QCOMPARE(root.routerProvider().stack(), (QStringList {u"/home"_s, u"/sync"_s}));
        auto* settings = qobject_cast<SyncSettingsScreen*>(app.currentScreen());
        QVERIFY(settings);
        QCOMPARE(titleOf(settings), u"Account & Sync"_s);

        // Choosing Русский switches every screen and is remembered.
        auto* picker = settings->findChild<QComboBox*>(u"languagePicker"_s);
        QCOMPARE(picker->currentText(), u"English"_s);
        picker->setFocus();
        // Down on a closed combo box selects the next entry, so Русский has to come directly after
        // English in the list.
        QTest::keyClick(picker, Qt::Key_Down);
        QCOMPARE(root.localeControllerProvider().state().languageCode(), u"ru"_s);
        const AppLocalizations& ru = appLocalizationsRu();
        QTRY_COMPARE(titleOf(settings), ru.homeAccountAndSync());
        // The picker is looked up again on every try, so the check does not depend on the earlier
        // widget surviving the language switch.
        QTRY_COMPARE(settings->findChild<QComboBox*>(u"languagePicker"_s)->currentText(), u"Русский"_s);
        // The dump is JSON text, so the expected string includes the quotes.
        QCOMPARE(test::dump(test::readJson(
                     dirs.appSupportDirs().current + u"/locale_settings.json"_s)["localeCode"]),
            u"\"ru\""_s);

        QTest::mouseClick(settings->findChild<TitleBar*>()->leadingButton(), Qt::LeftButton);
        QCOMPARE(app.currentScreen(), home);
        QCOMPARE(home->trackList()->emptyText(), ru.homeNoTracksYet());
        QCOMPARE(home->searchField()->placeholderText(), ru.homeSearchHint());

        // The storage item goes to the picker in management mode.
        drawer->open();
        QTest::mouseClick(drawer->findChild<QWidget*>(u"storageItem"_s), Qt::LeftButton);
        QCOMPARE(root.routerProvider().location(), u"/storage?manage=1"_s);
        QTRY_VERIFY(qobject_cast<StoragePickerScreen*>(app.currentScreen()));
        QCOMPARE(titleOf(app.currentScreen()), ru.storageTitle());
    }

    void folderPickerAnswersWithTheChosenFolderOrNothing()
    {
        test::TestDirs dirs;
        const QString music = dirs.makeFolder(u"music"_s);
        QWidget parent;
        parent.show();
        QtFolderPicker picker;
        for (const bool accept : {true, false}) {
            // The outer optional tells whether an answer arrived, the inner one whether a folder
            // was chosen. After a reject the outer one has a value and that value is nullopt.
            std::optional<std::optional<QString>> answer;
            QCoro::connect(picker.pickDirectory(&parent), &parent,
                [&answer](const std::optional<QString>& path) { answer = path; });
            QFileDialog* dialog = nullptr;
            // The assignment inside the condition repeats the search until the dialog exists, then
            // leaves it in the variable.
            QTRY_VERIFY((dialog = parent.findChild<QFileDialog*>()) != nullptr);
            QVERIFY(!answer.has_value());
            dialog->setDirectory(music);
            // Called by name through the meta-object because accept() is protected in QFileDialog.
            QMetaObject::invokeMethod(dialog, accept ? "accept" : "reject");
            QTRY_VERIFY(answer.has_value());
            QCOMPARE(*answer, accept ? std::optional(music) : std::nullopt);
            // The second round searches for a dialog in the same way, so the first one must be
            // gone or it would be found again.
            QTRY_VERIFY(parent.findChild<QFileDialog*>() == nullptr);
        }
    }

    void settingsWithoutStorageAskToSelectOne()
    {
        test::TestDirs dirs;
        test::FakeTagReader tags;
        CompositionRoot root {test::platformWith(tags), dirs.appSupportDirs()};
        CorvanApp app {root};
        test::waitUntilLoaded(root.storageControllerProvider());
        // With no storage selected, this route also leads to the settings screen.
        root.routerProvider().go(u"/auth"_s);
        auto* settings = qobject_cast<SyncSettingsScreen*>(app.currentScreen());
        QVERIFY(settings);
        QCOMPARE(settings->findChild<QLabel*>(u"selectStorageFirst"_s)->text(), u"Select storage first"_s);
        // The app is never shown here, so isVisible() would be false in any case. isVisibleTo()
        // tells whether the picker itself is hidden within the settings.
        QVERIFY(!settings->findChild<QComboBox*>(u"languagePicker"_s)->isVisibleTo(settings));
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestAppShell)
#include "test_app_shell.moc"
