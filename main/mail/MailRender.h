#pragma once
// The per-memo ("immediate") mail: subject, HTML, plain text and the whole message; the shared style and
// source line are used by the summary mail too. Korean only, stateless, callable from any thread.

#include "foundation/Item.h"
#include "mail/EmailMessage.h"

#include <QString>

#include <optional>

namespace MailRender {

inline const QString css = QStringLiteral(
    "font-family:-apple-system,'Apple SD Gothic Neo',sans-serif;font-size:15px;line-height:1.6;color:#222;"
    "max-width:560px;margin:0 auto;padding:16px");

// Whether an address may become a link: http and https only; anything else is shown as text.
bool isWebAddress(const QString& url);
// Application, then title and address (a link for a web address), joined by " · "; empty without a source.
QString sourceLine(const SourceContext& source);

// With transcriptPending a voice memo's transcript counts as not yet arrived, whatever the record holds.
QString immediateSubject(const Item& item, bool transcriptPending = false);
QString immediateHTML(const Item& item, const std::optional<QString>& thumb, bool transcriptPending = false);
QString plainText(const Item& item);
// None when the switch is off or the memo is gone from the store.
std::optional<EmailMessage> immediateMessage(const Item& item, bool enabled);

} // namespace MailRender
