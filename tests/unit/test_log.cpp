// Diagnostic lines: plain lines with their fixed prefix, which the logging rules can turn off.
#include "log_capture.h"
#include "test_support.h"

#include "core/log.h"

#include <QLoggingCategory>
#include <QTest>

using namespace Qt::StringLiterals;

namespace corvan {

class TestLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void linesFollowTheLoggingRules_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no rules") << QString() << QStringList {u"Scan failed: disk gone"_s};
        QTest::newRow("turned off") << u"corvan.info=false"_s << QStringList {};
        QTest::newRow("everything of the program off") << u"corvan*=false"_s << QStringList {};
        QTest::newRow("another category off") << u"qt.*=false"_s << QStringList {u"Scan failed: disk gone"_s};
    }

    void linesFollowTheLoggingRules()
    {
        QFETCH(QString, rules);
        QFETCH(QStringList, expected);
        QLoggingCategory::setFilterRules(rules);
        test::LogCapture capture;
        logLine(u"Scan failed: disk gone"_s);
        QCOMPARE(capture.take(), expected);
        QLoggingCategory::setFilterRules(QString());
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestLog)
#include "test_log.moc"
