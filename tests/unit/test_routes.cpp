// The redirect rule, the router over a real storage controller, and the composition root.
#include "test_support.h"

#include "composition_root.h"
#include "routes.h"
#include "state/locale_controller.h"

#include <QSignalSpy>

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;

namespace corvan {

class TestRoutes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void redirectRule_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("expected");  // empty: stay

        QTest::newRow("selected, picker") << true << u"/storage"_s << u"/home"_s;
        QTest::newRow("selected, picker to manage") << true << u"/storage?manage=1"_s << QString();
        QTest::newRow("selected, manage=0") << true << u"/storage?manage=0"_s << u"/home"_s;
        QTest::newRow("selected, home") << true << u"/home"_s << QString();
        QTest::newRow("selected, auth") << true << u"/auth"_s << QString();
        QTest::newRow("selected, sync") << true << u"/sync"_s << QString();
        QTest::newRow("none, home") << false << u"/home"_s << u"/storage"_s;
        QTest::newRow("none, picker") << false << u"/storage"_s << QString();
        QTest::newRow("none, picker to manage") << false << u"/storage?manage=1"_s << QString();
        QTest::newRow("none, auth") << false << u"/auth"_s << QString();
        QTest::newRow("none, sync") << false << u"/sync"_s << QString();
        QTest::newRow("none, unknown") << false << u"/elsewhere"_s << u"/storage"_s;
    }

    void redirectRule()
    {
        QFETCH(bool, selected);
        QFETCH(QString, location);
        QFETCH(QString, expected);
        QCOMPARE(redirectLocation(selected, location).value_or(QString()), expected);
    }

    void routerFollowsTheSelection()
    {
        test::TestDirs dirs;
        const QString music = dirs.makeFolder(u"music"_s);
        StorageController storage {AppSettingsStore(dirs.appSupportDirs()), StorageService()};
        Router router {storage};
        QCOMPARE(router.location(), u"/storage"_s);
        test::waitUntilLoaded(storage);
        QCOMPARE(router.location(), u"/storage"_s);

        // Settings stay reachable without a storage; home does not.
        router.push(u"/sync"_s);
        QCOMPARE(router.stack(), (QStringList {u"/storage"_s, u"/sync"_s}));
        router.pop();
        router.go(u"/home"_s);
        QCOMPARE(router.stack(), QStringList {u"/storage"_s});

        // A selection moves the picker to home on its own.
        QCoro::waitFor(storage.addStorage(test::storage(u"S"_s, music)));
        QCOMPARE(router.stack(), QStringList {u"/home"_s});

        router.go(u"/storage?manage=1"_s);
        QCOMPARE(router.location(), u"/storage?manage=1"_s);

        // Forgetting the last storage: management mode stays; home falls back to the picker.
        router.go(u"/home"_s);
        router.push(u"/sync"_s);
        router.pop();
        QCoro::waitFor(storage.forgetStorages({music}));
        QCOMPARE(router.stack(), QStringList {u"/storage"_s});
    }

    void routerStartsAtHomeWithASavedSelection()
    {
        test::TestDirs dirs;
        const QString music = dirs.makeFolder(u"music"_s);
        test::writeJson(dirs.appSupportDirs().current + u"/app_settings.json"_s,
            AppSettings {{test::storage(u"S"_s, music)}, music}.toJson());
        CompositionRoot root {PlatformServices {}, dirs.appSupportDirs()};
        Router& router = root.routerProvider();
        QSignalSpy changes(&router, &Router::stackChanged);
        test::waitUntilLoaded(root.storageControllerProvider());
        QCOMPARE(router.stack(), QStringList {u"/home"_s});
        QCOMPARE(changes.size(), 1);
    }

    void compositionRootKeepsOneOfEachEntry()
    {
        test::TestDirs dirs;
        CompositionRoot root {PlatformServices {}, dirs.appSupportDirs()};
        QCOMPARE(&root.storageControllerProvider(), &root.storageControllerProvider());
        QCOMPARE(&root.localeControllerProvider(), &root.localeControllerProvider());
        QCOMPARE(&root.routerProvider(), &root.routerProvider());
        test::waitUntilLoaded(root.storageControllerProvider());
        QVERIFY_THROWS_EXCEPTION(std::logic_error, root.audioHandlerProvider());
        try {
            root.audioHandlerProvider();
        } catch (const std::logic_error& error) {
            QCOMPARE(QString::fromUtf8(error.what()), u"Audio handler must be overridden in main."_s);
        }
    }

    void listenCallsBackOnEveryReplacement()
    {
        test::TestDirs dirs;
        LocaleController locale {LocaleSettingsStore(dirs.appSupportDirs())};
        QObject receiver;
        QStringList seen;
        listen(
            locale, &receiver, [&](const Locale& next) { seen.append(next.languageCode()); }, true);
        QCoro::waitFor(locale.setLocaleCode(u"ru"_s));
        QCoro::waitFor(locale.setLocaleCode(u"ru"_s));
        QCoro::waitFor(locale.setLocaleCode(u"hi"_s));
        QCOMPARE(seen, (QStringList {u"en"_s, u"ru"_s, u"hi"_s}));
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestRoutes)
#include "test_routes.moc"
