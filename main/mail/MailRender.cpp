/*
 * Builds the per-memo mail from an Item. The subject comes from the memo's first words. The HTML
 * body holds the thumbnail, the typed text, the transcript or a voice placeholder, the source line
 * and the creation time, and a plain-text fallback is built as well. Memo text, transcript and
 * source fields are HTML-escaped before they enter the body, and the finished HTML and text lose
 * stray control characters. immediateMessage ties these together and attaches the photo file.
 */
#include "mail/MailRender.h"

#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "mail/ThumbMaker.h"

#include <QStringList>

namespace MailRender {

namespace {

// Starts each per-memo subject, whichever of the three subject forms is chosen.
const QString tag = QStringLiteral("[Orvalin] ");

// Both the address and the visible text are escaped, so a quote in the address cannot end the href
// attribute.
QString link(const QString& url, const QString& text) {
    return QStringLiteral("<a href=\"") + htmlEscaped(url) + QStringLiteral("\" style=\"color:#2a62b5\">") +
           htmlEscaped(text) + QStringLiteral("</a>");
}

// An empty string counts as absent, so sourceLine never adds an empty part or a link with no text.
bool present(const std::optional<QString>& value) {
    return value && !value->isEmpty();
}

// The memo's words, leaving out a transcript that is taken as still pending.
std::optional<QString> wordsOf(const Item& item, bool transcriptPending) {
    // While the transcript is pending, only the typed text counts. If it is empty after trimming
    // the result is none, and the subject falls back to the voice or photo wording.
    if (!transcriptPending)
        return item.words();
    const QString text = trimmed(item.text.value_or(QString()));
    return text.isEmpty() ? std::nullopt : std::optional(text);
}

// Mail readers show stray control characters as boxes or act on them; tab and line feed are the only ones a
// memo's text means.
QString withoutControls(const QString& text) {
    // Applied to the finished HTML and text, so a control character from any field is dropped, not
    // only from the memo text.
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (c == u'\t' || c == u'\n' || c.category() != QChar::Other_Control)
            out += c;
    return out;
}

// A subject is one header line: every line break and control character becomes a space.
QString oneLineSubject(const QString& text) {
    // Which characters count is left to breaksHeaderLine. Each one is replaced one for one, so the
    // length stays the same before the 30-character cut.
    QString out = text;
    for (QChar& c : out)
        if (breaksHeaderLine(c))
            c = u' ';
    return out;
}

QString paragraph(const QString& text) {
    return QStringLiteral("<p style=\"font-size:17px;white-space:pre-wrap\">") + htmlEscaped(text) +
           QStringLiteral("</p>");
}

} // namespace

bool isWebAddress(const QString& url) {
    return url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

QString sourceLine(const SourceContext& source) {
    QStringList parts;
    if (present(source.app))
        parts << htmlEscaped(*source.app);
    const bool title = present(source.title);
    const bool url = present(source.url);
    if (title && url)
        parts << (isWebAddress(*source.url) ? link(*source.url, *source.title) : htmlEscaped(*source.title));
    else if (title)
        parts << htmlEscaped(*source.title);
    else if (url)
        parts << (isWebAddress(*source.url) ? link(*source.url, *source.url) : htmlEscaped(*source.url));
    return parts.join(QStringLiteral(" · "));
}

QString immediateSubject(const Item& item, bool transcriptPending) {
    // The subject is the flattened words cut to their first 30 characters.
    if (const auto words = wordsOf(item, transcriptPending))
        return tag + prefixChars(oneLineSubject(*words), 30);
    // A voice memo without words gets the transcribing wording; any other memo without words gets
    // the photo-only wording.
    if (item.kind == ItemKind::voice)
        return tag + TODO_COPY(QStringLiteral("말을 글로 옮기는 중이에요"));
    return tag + QStringLiteral("사진만 남겼어요");
}

QString immediateHTML(const Item& item, const std::optional<QString>& thumb, bool transcriptPending) {
    // The body runs in a fixed order: thumbnail, typed text, transcript or voice placeholder,
    // source line, and finally the creation time with the weak-link note.
    QString html = QStringLiteral("<div style=\"") + css + QStringLiteral("\">");
    if (thumb)
        html += QStringLiteral("<p><img src=\"") + *thumb +
                QStringLiteral("\" style=\"max-width:100%;border-radius:6px\" alt=\"\"></p>");
    const QString text = trimmed(item.text.value_or(QString()));
    if (!text.isEmpty())
        html += paragraph(text);
    // A pending transcript is blanked here, so a voice memo shows the placeholder even when the
    // record already holds a transcript.
    const QString transcript = transcriptPending ? QString() : trimmed(item.transcript.value_or(QString()));
    if (!transcript.isEmpty())
        html += paragraph(transcript);
    else if (item.kind == ItemKind::voice)
        html +=
            QStringLiteral("<p style=\"color:#777\">") +
            htmlEscaped(TODO_COPY(QStringLiteral("말을 글로 옮기는 중이에요. 옮겨지면 정리본에 들어가요."))) +
            QStringLiteral("</p>");
    const QString source = sourceLine(item.source);
    if (!source.isEmpty())
        html += QStringLiteral("<p style=\"color:#555;font-size:13px\">") + source + QStringLiteral("</p>");
    html += QStringLiteral("<p style=\"color:#999;font-size:12px\">") + kstTimeText(item.created());
    if (item.linkStrength == LinkStrength::weak)
        html +=
            QStringLiteral(" · ") + htmlEscaped(TODO_COPY(QStringLiteral("사진은 시간이 가까워 붙였어요")));
    html += QStringLiteral("</p></div>");
    return withoutControls(html);
}

QString plainText(const Item& item) {
    QStringList lines;
    if (const auto words = item.words())
        lines << *words;
    // Source fields go in unescaped, because this text is sent as plain text, not HTML.
    for (const auto& field : {item.source.app, item.source.title, item.source.url})
        if (field)
            lines << *field;
    lines << kstTimeText(item.created());
    return withoutControls(lines.join(QLatin1Char('\n')));
}

std::optional<EmailMessage> immediateMessage(const Item& item, bool enabled) {
    // A memo removed from the store before its mail is made gets none, so it is not mailed.
    if (!enabled || Store::isGone(item))
        return std::nullopt;
    const std::optional<QString> photo = item.photoURL();
    EmailMessage message{immediateSubject(item), immediateHTML(item, ThumbMaker::dataURI(photo)),
                         plainText(item)};
    // The photo is both inlined as a thumbnail and attached by path. Of the routes in Mailer, only
    // the Mail script uses attachments.
    if (photo)
        message.attachments << *photo;
    return message;
}

} // namespace MailRender
