#pragma once
// The routes a mail can take and the outcome of one delivery.

#include <QString>

#include <optional>

namespace Mailer {

enum class Provider { resend, mailApp, outbox };
// "resend", "mail.app", "outbox".
QString toString(Provider provider);
std::optional<Provider> providerFromString(const QString& text);

} // namespace Mailer

struct MailResult {
    // Reached the end of its route: accepted by Resend, sent by Mail, or parked because the outbox was the
    // route.
    bool delivered = false;
    // The route that holds the mail now: outbox whenever it was parked.
    Mailer::Provider provider = Mailer::Provider::outbox;
    // The outbox copy written after a failed Resend or Mail attempt.
    std::optional<QString> parkedFile;
    std::optional<QString> failure;

    bool operator==(const MailResult& other) const = default;
};
