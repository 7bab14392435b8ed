#include "log_capture.h"

namespace corvan::test {

namespace {

LogCapture* current = nullptr;

}  // namespace

LogCapture::LogCapture()
{
    if (current != nullptr) {
        qFatal("only one LogCapture at a time");
    }
    current = this;
    m_previous = qInstallMessageHandler(&LogCapture::record);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    current = nullptr;
}

QStringList LogCapture::take()
{
    QMutexLocker lock(&m_mutex);
    return std::exchange(m_lines, {});
}

void LogCapture::record(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&current->m_mutex);
        current->m_lines.append(message);
    }
    current->m_previous(type, context, message);
}

}  // namespace corvan::test
