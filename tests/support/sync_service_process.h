#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace corvan::test {

// The project's sync service, corvan-sync-service, run for a test: on 127.0.0.1 with a free port, a
// data folder of its own (kept across restarts of the same object) and a fixed one-time code, so a test
// signs in with `fixedCode`. Stopped (killed) when the object goes away.
class SyncServiceProcess {
public:
    // The one-time code every instance hands out (--test-fixed-otp-code).
    static inline const QString fixedCode = QStringLiteral("123456");

    // `extraArguments` are added to every start (for example "--max-events-per-page", "2").
    explicit SyncServiceProcess(QStringList extraArguments = {});
    virtual ~SyncServiceProcess();
    SyncServiceProcess(const SyncServiceProcess&) = delete;
    SyncServiceProcess& operator=(const SyncServiceProcess&) = delete;

    // Starts and waits for its "listening on 127.0.0.1:PORT" line: false when it did not come. The first
    // start takes a free port; later starts take the same one again, so clients keep their base URL.
    bool start();
    // SIGTERM and wait: the exit code, or -1 when it did not end cleanly.
    int terminate();
    // SIGKILL: no chance to clean up.
    void kill();
    // Stops cleanly and starts again on the same port with the same data.
    bool restart();
    bool isRunning() const;

    int port() const { return m_port; }
    // "http://127.0.0.1:PORT", or "https://..." when started with a certificate ("--tls self-signed" or
    // "--tls-cert" among the extra arguments).
    QUrl baseUrl() const;
    bool usesTls() const;
    // The test's folder; the service keeps its data in "data" inside it.
    QString dataDir() const { return m_dataDir.path(); }
    // Everything the service wrote to standard error so far.
    QString log() const;

private:
    QTemporaryDir m_dataDir;
    QString m_logFile;
    QStringList m_extraArguments;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
};

}  // namespace corvan::test
