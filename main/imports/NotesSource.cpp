/*
 * Formats a Notes error for the log: denied, or failed with its quoted reason.
 */
#include "imports/NotesSource.h"

QString NotesError::description() const {
    if (kind == Kind::denied)
        return QStringLiteral("denied");
    return QStringLiteral("failed(\"") + reason + QStringLiteral("\")");
}
