#include "platform/LongParagraphs.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

namespace {

// Marks the paragraphs from `from` through `to` (document positions) by their length. The document says
// which text changed before it lays the paragraphs out, so the mark holds for that layout already.
void mark(QTextDocument* document, int from, int to) {
    const QTextBlock last = document->findBlock(to);
    for (QTextBlock block = document->findBlock(from); block.isValid(); block = block.next()) {
        if (QTextLayout* layout = block.layout())
            layout->setCacheEnabled(block.length() >= LongParagraphs::keptLength);
        if (block == last)
            break;
    }
}

} // namespace

namespace LongParagraphs {

bool hasLongParagraph(const QString& text) {
    qsizetype run = 0;
    for (const QChar c : text) {
        if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            run = 0;
        else if (++run > breakAnywhereLength)
            return true;
    }
    return false;
}

void breakAnywhereOnceLong(QTextEdit* view) {
    QTextDocument* document = view->document();
    // The document tells of the change before it lays it out: the long paragraph is never laid out
    // searching for word boundaries.
    QObject::connect(
        document, &QTextDocument::contentsChange, view, [view, document](int position, int, int added) {
            if (view->wordWrapMode() == QTextOption::WrapAnywhere)
                return;
            const QTextBlock last = document->findBlock(position + added);
            for (QTextBlock block = document->findBlock(position); block.isValid(); block = block.next()) {
                if (block.length() - 1 > breakAnywhereLength) { // less its paragraph separator
                    view->setWordWrapMode(QTextOption::WrapAnywhere);
                    return;
                }
                if (block == last)
                    break;
            }
        });
}

void keepLayouts(QTextDocument* document) {
    if (!document || document->property("keepsLongLayouts").toBool())
        return;
    document->setProperty("keepsLongLayouts", true);
    mark(document, 0, document->characterCount());
    QObject::connect(
        document, &QTextDocument::contentsChange, document,
        [document](int position, int, int added) { mark(document, position, position + added); });
}

} // namespace LongParagraphs
