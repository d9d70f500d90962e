#pragma once
// One outgoing mail, as every mail path passes it around.

#include <QString>
#include <QStringList>

struct EmailMessage {
    QString subject;
    QString html;                 // the per-memo mail's body is a fragment that begins with a div
    QString textFallback;         // the plain-text body
    QStringList attachments = {}; // file paths; only the Mail application route attaches them

    bool operator==(const EmailMessage&) const = default;
};
