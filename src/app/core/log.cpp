#include "core/log.h"

#include <QDebug>
#include <QLoggingCategory>

namespace corvan {

namespace {

// The switch of the program's diagnostic lines: on unless the Qt logging rules turn it off, for example
// QT_LOGGING_RULES="corvan.info=false" in the environment of a run.
Q_LOGGING_CATEGORY(lcCorvan, "corvan", QtInfoMsg)

}  // namespace

void logLine(const QString& line)
{
    if (!lcCorvan().isInfoEnabled()) {
        return;
    }
    // Written as a plain line of Qt's default output (standard error), so that it begins with its fixed
    // prefix and not with the category's name.
    qInfo().noquote() << line;
}

}  // namespace corvan
