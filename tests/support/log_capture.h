#pragma once

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

namespace corvan::test {

// Records every line the program logs while it exists (the lines still reach the test's output), to
// check what a diagnostic says, or that none holds a secret. One at a time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines recorded since the last take.
    QStringList take();

private:
    static void record(QtMsgType type, const QMessageLogContext& context, const QString& message);

    QMutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous;
};

}  // namespace corvan::test
