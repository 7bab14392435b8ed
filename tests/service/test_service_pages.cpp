// The web pages the player opens in the browser: built in, or the operator's own files.
#include "service_fixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>

using namespace corvan::service::test;

class TestServicePages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // "/", "/consent.html" and "/privacy.html" answer HTML; a page given as a file replaces only its own
    // page; a page file that cannot be read stops the start with status 2.
    void pagesAreBuiltInOrTheOperatorsFiles()
    {
        QTemporaryDir dir;
        const std::string consentFile = dir.filePath(QStringLiteral("consent.html")).toStdString();
        std::ofstream(consentFile) << "<p>Our own consent text: Ünïcode kept.</p>";

        ServiceProcess builtIn;
        QVERIFY(builtIn.start());
        ServiceProcess own({QStringLiteral("--page-consent"), QString::fromStdString(consentFile)});
        QVERIFY(own.start());
        const Api builtInApi(builtIn.port());
        const Api ownApi(own.port());

        for (const auto& [path, title] : {std::pair {"/", "Corvan sync service"},
                 std::pair {"/consent.html", "Consent to the processing of personal data"},
                 std::pair {"/privacy.html", "Personal data processing policy"}}) {
            const Reply reply = builtInApi.get(path);
            QCOMPARE(reply.status, 200);
            const auto type = reply.headers.find("Content-Type");
            QVERIFY(type != reply.headers.end());
            QCOMPARE(type->second, std::string("text/html; charset=utf-8"));
            QVERIFY2(reply.text.find(std::string("<h1>") + title + "</h1>") != std::string::npos, path);
        }
        const Reply consent = ownApi.get("/consent.html");
        QCOMPARE(consent.status, 200);
        QCOMPARE(consent.text, std::string("<p>Our own consent text: Ünïcode kept.</p>"));
        QVERIFY(ownApi.get("/privacy.html").text.find("<h1>Personal data processing policy</h1>")
            != std::string::npos);
        QCOMPARE(builtInApi.get("/terms.html").status, 404);

        ServiceProcess missing({QStringLiteral("--page-privacy"), dir.filePath(QStringLiteral("none.html"))});
        QVERIFY(!missing.start());
        QVERIFY(missing.log().contains(QStringLiteral("--page-privacy: cannot read")));
    }
};

QTEST_GUILESS_MAIN(TestServicePages)
#include "test_service_pages.moc"
