#include "sync_service_process.h"

#include <QFile>
#include <QRegularExpression>

#include <csignal>

namespace corvan::test {

SyncServiceProcess::SyncServiceProcess(QStringList extraArguments)
    : m_logFile(m_dataDir.filePath(QStringLiteral("service.log"))),
      m_extraArguments(std::move(extraArguments))
{
    // The service ends connections whose body it refuses to read; a test still sending must not die of it.
    ::signal(SIGPIPE, SIG_IGN);
}

SyncServiceProcess::~SyncServiceProcess()
{
    if (isRunning()) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

bool SyncServiceProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool SyncServiceProcess::start()
{
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(QStringLiteral(CORVAN_SYNC_SERVICE_BINARY));
    // Every test signs in from 127.0.0.1, many accounts and devices in one run: the sign-in rates per
    // address are set far above the defaults (a test of those rates gives its own values, which come later).
    QStringList arguments {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:") + QString::number(m_port),
        QStringLiteral("--data"), m_dataDir.filePath(QStringLiteral("data")),
        QStringLiteral("--test-fixed-otp-code"), fixedCode, QStringLiteral("--code-requests-per-source"),
        QStringLiteral("100000"), QStringLiteral("--code-failures-per-source"), QStringLiteral("100000"),
        QStringLiteral("--codes-per-hour"), QStringLiteral("100000"),
        QStringLiteral("--code-failures-per-hour"), QStringLiteral("100000")};
    arguments += m_extraArguments;
    m_process->setArguments(arguments);
    m_process->setStandardErrorFile(m_logFile, QIODevice::Append);
    m_process->start();
    if (!m_process->waitForStarted(5000)) {
        return false;
    }
    static const QRegularExpression listening(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"));
    QByteArray output;
    while (m_process->waitForReadyRead(10000)) {
        output += m_process->readAllStandardOutput();
        const auto end = output.indexOf('\n');
        if (end >= 0) {
            const auto match = listening.match(QString::fromUtf8(output.left(end)));
            if (!match.hasMatch()) {
                return false;
            }
            m_port = match.captured(1).toInt();
            return m_port > 0;
        }
    }
    return false;
}

int SyncServiceProcess::terminate()
{
    if (!isRunning()) {
        return -1;
    }
    m_process->terminate();
    if (!m_process->waitForFinished(15000)) {
        return -1;
    }
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

void SyncServiceProcess::kill()
{
    if (isRunning()) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

bool SyncServiceProcess::restart()
{
    terminate();
    return start();
}

bool SyncServiceProcess::usesTls() const
{
    const qsizetype tls = m_extraArguments.indexOf(QStringLiteral("--tls"));
    return m_extraArguments.contains(QStringLiteral("--tls-cert"))
        || (tls >= 0 && tls + 1 < m_extraArguments.size()
            && m_extraArguments.at(tls + 1) == QStringLiteral("self-signed"));
}

QUrl SyncServiceProcess::baseUrl() const
{
    return QUrl((usesTls() ? QStringLiteral("https://127.0.0.1:") : QStringLiteral("http://127.0.0.1:"))
        + QString::number(m_port));
}

QString SyncServiceProcess::log() const
{
    QFile file(m_logFile);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace corvan::test
