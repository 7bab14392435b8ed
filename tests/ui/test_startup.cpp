// The real `corvan` executable on the offscreen platform with a private home and a sync service of its
// own: a scripted server on loopback, named as the chosen sync server in the settings file, so the
// first-open event and the version check go there and nowhere else.
#include "scripted_http_server.h"
#include "test_support.h"

#include "services/storage_service.h"

#include <QFileInfo>
#include <QProcess>

#include <csignal>

using namespace Qt::StringLiterals;

namespace corvan {

class TestStartup : public QObject {
    Q_OBJECT

private:
    struct Run {
        QProcess process;
        QByteArray output;

        Run(const test::TestDirs& dirs, const test::ScriptedHttpServer& service)
        {
            // Beside whatever the test put into the settings file.
            const QString settings = dirs.path(u"support/corvan/app_settings.json"_s);
            Json json = QFileInfo::exists(settings) ? test::readJson(settings) : Json::object();
            json["syncServer"] = Json {{"url", toStd(service.baseUrl().toString())}};
            test::writeJson(settings, json);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(u"HOME"_s, dirs.makeFolder(u"home"_s));
            env.insert(u"XDG_DATA_HOME"_s, dirs.path(u"support"_s));
            env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
            process.setProcessEnvironment(env);
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(QStringLiteral(CORVAN_BINARY), {});
        }

        ~Run()
        {
            // Ends a program that a failed check left running; the wait lets the process finish
            // before QProcess is destroyed.
            process.kill();
            process.waitForFinished(5000);
        }

        // Waits until the program has printed `line`.
        bool waitForLine(const QByteArray& line, int timeoutMs = 15000)
        {
            // Output adds up across calls, so a line that arrives in two pieces is still found, as
            // is one printed before the wait began. Only whole lines match: "Route: /home" is not
            // found inside a longer route.
            return QTest::qWaitFor(
                [&] {
                    output += process.readAll();
                    return output.split('\n').contains(line);
                },
                timeoutMs);
        }
    };

    test::ScriptedHttpServer m_service;

private Q_SLOTS:
    void initTestCase()
    {
        m_service.script("POST", u"/v1/app/events"_s, test::ScriptedAnswer::ok(Json {{"ok", true}}));
        m_service.script("GET", u"/v1/info"_s, test::ScriptedAnswer::ok(Json {{"latest_version", nullptr}}));
    }

    void withoutStorageShowsThePicker()
    {
        test::TestDirs dirs;
        m_service.clearRequests();
        Run run(dirs, m_service);
        QVERIFY2(run.waitForLine("Route: /storage"), run.output.constData());
        // It stays there.
        QVERIFY(!run.waitForLine("Route: /home", 500));
        QCOMPARE(run.process.state(), QProcess::Running);
        // The first-open event went to the service this run was given.
        QVERIFY2(m_service.waitForRequests("POST", u"/v1/app/events"_s, 1, 15000), run.output.constData());
        QCOMPARE(test::dump(m_service.requests("POST", u"/v1/app/events"_s).first().json()["event"]),
            u"\"first_open\""_s);
    }

    void savedSelectionOpensHome()
    {
        test::TestDirs dirs;
        const QString music = dirs.makeFolder(u"music"_s);
        test::writeJson(dirs.path(u"support/corvan/app_settings.json"_s),
            AppSettings {{test::storage(u"S"_s, music)}, music}.toJson());

        Run run(dirs, m_service);
        QVERIFY2(run.waitForLine("Route: /home"), run.output.constData());
        // Loading brought the folder's linkage file up to date.
        QCOMPARE(test::dump(test::readJson(StorageService().linkageFilePath(music))["local_storage_id"]),
            u"\"S\""_s);
    }

    void terminationSignalsEndTheProgramLikeClosingItsWindow_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM (logout, shutdown)") << int(SIGTERM);
        QTest::newRow("SIGINT (Control+C)") << int(SIGINT);
        QTest::newRow("SIGHUP (terminal closed)") << int(SIGHUP);
    }

    // The program ends normally and closes its storage's database: SQLite folds the write-ahead log back
    // into the database and removes it only when the last connection closes cleanly.
    void terminationSignalsEndTheProgramLikeClosingItsWindow()
    {
        QFETCH(int, signal);
        test::TestDirs dirs;
        const QString music = dirs.makeFolder(u"music"_s);
        test::writeJson(dirs.path(u"support/corvan/app_settings.json"_s),
            AppSettings {{test::storage(u"S"_s, music)}, music}.toJson());
        const QString log = music + u"/.corvan/db/library.sqlite-wal"_s;

        Run run(dirs, m_service);
        QVERIFY2(run.waitForLine("Route: /home"), run.output.constData());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(log), 15000);
        QTest::qWait(200);
        QCOMPARE(::kill(pid_t(run.process.processId()), signal), 0);
        QVERIFY(run.process.waitForFinished(15000));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(log));
    }
};

}  // namespace corvan

// The windows belong to the child process, so this one needs no GUI application.
QTEST_GUILESS_MAIN(corvan::TestStartup)
#include "test_startup.moc"
