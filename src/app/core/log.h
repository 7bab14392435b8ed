#pragma once

#include <QString>

namespace corvan {

// Writes one plain diagnostic line. Lines carry the fixed prefixes the system defines ("Scan failed: ",
// "Storage change failed: ", ...); there are no levels. They go to standard error, behind the logging
// category "corvan": QT_LOGGING_RULES="corvan.info=false" quiets them. Never pass a token, password, key
// or code.
void logLine(const QString& line);

}  // namespace corvan
