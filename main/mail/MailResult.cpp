/*
 * Converts delivery routes to and from the names used in log lines and stored records.
 */
#include "mail/MailResult.h"

QString Mailer::toString(Provider provider) {
    switch (provider) {
    case Provider::resend:
        return QStringLiteral("resend");
    case Provider::mailApp:
        return QStringLiteral("mail.app");
    case Provider::outbox:
        break;
    }
    return QStringLiteral("outbox");
}

// Unknown text gives none. Matching is exact, so case matters.
std::optional<Mailer::Provider> Mailer::providerFromString(const QString& text) {
    for (Provider p : {Provider::resend, Provider::mailApp, Provider::outbox})
        if (toString(p) == text)
            return p;
    return std::nullopt;
}
