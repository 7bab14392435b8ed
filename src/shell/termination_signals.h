#pragma once

#include <QObject>

class QSocketNotifier;
class QWidget;

namespace corvan {

// Turns SIGTERM (the desktop session ending), SIGINT (Control+C) and SIGHUP (the terminal gone) into
// closing `window`, so the program ends as it does when the user closes it: the event loop returns and
// everything is shut down in order, the open storage's database included. The signal handler only
// writes one byte to a socket that the event loop watches. A second signal while that shutdown runs
// ends the process at once (the default action), should the shutdown hang.
class TerminationSignals final : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QWidget& window, QObject* parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    static void onSignal(int signal);

    QSocketNotifier* m_notifier = nullptr;
};

}  // namespace corvan
