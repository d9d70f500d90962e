// The detail window's content: the blocks of the text column for each kind of item.

#include "browser/Archive.h"
#include "browser/BrowserFonts.h"
#include "browser/DetailWindow.h"
#include "browser/Symbols.h"
#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/AppStyle.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/LongParagraphs.h"

#include <QFile>
#include <QFontMetricsF>
#include <QImageReader>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

#include <cerrno>
#include <cmath>
#include <limits>

namespace {

// Replaces the view's text with one run in the format and gives every paragraph the line spacing.
void setRun(QTextEdit* view, const QString& text, const QTextCharFormat& format, double lineSpacing) {
    // A text with a long paragraph may break anywhere; any other text breaks at word boundaries
    // and splits a word only when it does not fit.
    const bool longText = LongParagraphs::hasLongParagraph(text);
    LongParagraphs::keepLayouts(view->document());
    view->setWordWrapMode(longText ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->clear();
    if (longText) {
        // Such a text is laid out once per width the window asks for (see longTextHeight): not at every
        // resize of the view, nor when the style comes at the first show, nor while it is put in (a document
        // with no page size is not laid out).
        view->ensurePolished();
        // The width is at least one pixel, so a view that has not been sized yet still gets a
        // positive wrap width.
        view->setLineWrapColumnOrWidth(std::max(view->width(), 1));
        view->setLineWrapMode(QTextEdit::FixedPixelWidth);
        view->document()->setPageSize(QSizeF(0, 0));
    }
    QTextCursor cursor(view->document());
    // The block format is set on the empty first block before the insertion and merged onto every
    // block after it, so the paragraphs made by line breaks in the text get the same spacing.
    // LineDistanceHeight adds lineSpacing pixels between lines.
    QTextBlockFormat block;
    block.setLineHeight(lineSpacing, QTextBlockFormat::LineDistanceHeight);
    cursor.setBlockFormat(block);
    cursor.setBlockCharFormat(format);
    cursor.insertText(text, format);
    cursor.select(QTextCursor::Document);
    cursor.mergeBlockFormat(block);
    // The view's own cursor moved along with the insertion; a text is read from its start.
    view->moveCursor(QTextCursor::Start);
    // Text typed later at the cursor takes the run's font and colour instead of the default
    // format.
    view->setCurrentCharFormat(format);
}

// Makes a text view look like a label: no frame, scroll bars, margin or background, and pasted
// rich text arrives as plain text.
void plain(QTextEdit* view) {
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setAcceptRichText(false);
    view->document()->setDocumentMargin(0);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    view->setPalette(palette);
    view->viewport()->setAutoFillBackground(false);
    view->setLineWrapMode(QTextEdit::WidgetWidth);
}

QColor linkColor() {
    return QColor(0x1f, 0x6f, 0xd6);
}

} // namespace

// The font and colour of editable memo and transcript text; kept edits are put back with the same
// format.
QTextCharFormat DetailWindow::bodyFormat() {
    QTextCharFormat format;
    format.setFont(BrowserFonts::system(15));
    format.setForeground(BrowserColors::label());
    return format;
}

// Returns 20 when there is no view or document. Long texts take the cached route. Otherwise the
// view and its document are set to the width, and the laid-out height is rounded up and 2 pixels
// are added: 57.3 gives 60.
double DetailWindow::textHeight(QTextEdit* view, double width) {
    if (!view)
        return 20;
    QTextDocument* document = view->document();
    if (document && view->wordWrapMode() == QTextOption::WrapAnywhere)
        return longTextHeight(view, width);
    // The view is resized first so that its own wrapping matches the document width that is set
    // next.
    if (view->width() != int(width))
        view->resize(int(width), view->height());
    if (!document)
        return 20;
    if (document->textWidth() != width)
        document->setTextWidth(width);
    return std::ceil(document->size().height()) + 2;
}

double DetailWindow::longTextHeight(QTextEdit* view, double width) {
    // Every layout of such a text takes a noticeable time, and the view would lay it out again at each
    // resize and show: it is laid out at a fixed width, only when that width changes, and the height found at
    // a width is kept until the text changes (the column is measured at two widths, with and without a
    // scroller, every time).
    const int wrap = int(width);
    QTextDocument* document = view->document();
    // Heights are cached per whole-pixel width in a property of the view. Any change to the text
    // moves the document's revision and empties the cache.
    const QString key = QString::number(wrap);
    QVariantMap heights = view->property("heightsByWidth").toMap();
    if (view->property("heightsRevision").toInt() != document->revision()) {
        heights.clear();
        view->setProperty("heightsRevision", document->revision());
    }
    // A width that was already measured returns without any layout.
    if (const auto known = heights.constFind(key); known != heights.constEnd())
        return known->toDouble();
    // Setting the wrap width triggers the one layout at that width. The page size that setRun sets
    // is null, so the first measurement always sets it.
    if (view->lineWrapColumnOrWidth() != wrap || document->pageSize().isNull())
        view->setLineWrapColumnOrWidth(wrap);
    const double height = std::ceil(document->size().height()) + 2;
    heights.insert(key, height);
    view->setProperty("heightsByWidth", heights);
    return height;
}

QTextEdit* DetailWindow::textBlock(const QString& text, double size, const QColor& color,
                                   QFont::Weight weight, bool selectable, double lineSpacing) {
    // A read-only view in the content area holding a single run. Selectable blocks take click
    // focus; the others take no interaction and no focus.
    auto* view = new QTextEdit(content);
    plain(view);
    // A starting size, so the view has a width before the layout gives it one.
    view->resize(400, 20);
    view->setReadOnly(true);
    view->setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                             : Qt::NoTextInteraction);
    view->setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    QTextCharFormat format;
    format.setFont(BrowserFonts::system(size, weight));
    format.setForeground(color);
    setRun(view, text, format, lineSpacing);
    return view;
}

void DetailWindow::addText(QTextEdit* view, double gap) {
    // The block's height comes from textHeight at each width the layout asks for.
    blocks.append({view, [view](double width, double) { return textHeight(view, width); }, gap, 0});
}

void DetailWindow::display(const Item& given, const std::optional<ItemList>& list) {
    // 1. Pending edits first; the shown item takes what the save changed. A memo the index holds as a
    // preview is shown (and edited) whole.
    Item item = Store::withFullText(given);
    // The flag is raised only for this flush, as in windowWillClose.
    leaving = true;
    const auto saved = flushPendingEdits();
    leaving = false;
    vanished = false;
    // Edits the store would not take leave their editors but not the window.
    keepUnsaved();
    // Only fields a save can change are copied, and only when the save was of the item about to be
    // shown. Editing A and then stepping to B shows B as given.
    if (saved && saved->id == given.id) {
        item.kind = saved->kind;
        item.text = saved->text;
        item.transcript = saved->transcript;
        item.transcriptStatus = saved->transcriptStatus;
        item.editedAt = saved->editedAt;
        item.transcriptOriginal = saved->transcriptOriginal;
    }
    // 2-4
    if (list) {
        items = *list;
        // A list made before the save still holds the memo as it was; stepping back to it must not bring
        // back the old text.
        items.replaceID(item);
        // When the save was of another item, that item's entry in the new list is updated too.
        if (saved && saved->id != item.id)
            items.replaceID(*saved);
    }
    // The same item keeps its player, so a redisplay after a pin, for example, does not stop
    // playback.
    if (!playerItemID || *playerItemID != item.id) {
        stopPlayer();
        player.reset();
        playerItemID.reset();
    }
    current = item;
    // 5-6
    if (window) {
        QString title;
        if (item.isNote())
            title = item.folder ? shownText(*item.folder) : T("애플 메모", "Apple Notes");
        else if (item.isSticky())
            title = T("스티커 메모", "Stickies");
        else
            title = Archive::dayLabel(kstDayKey(item.created()), now(), isKorean());
        window->setWindowTitle(title);
    }
    if (pinButton) {
        pinButton->setText(item.isPinned() ? T("고정 풀기", "Unpin") : T("고정", "Pin"));
        pinButton->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
        if (item.isNote())
            revealButton->setText(T("메모 앱에서 열기", "Open in Notes"));
        else if (item.isSticky())
            revealButton->setText(T("스티커 앱 열기", "Open Stickies"));
        else
            revealButton->setText(T("폴더에서 보기", "Show in Finder"));
    }
    // 7. Drop the previous content. The views go later: one of them may be handling the event that led here.
    editors.clear();
    placeholders.clear();
    savedLabels.clear();
    blocks.clear();
    memoView = transcriptView = sourceView = nullptr;
    sourceTitle.reset();
    headerBadge = headerMeta = nullptr;
    noteEditButton = nullptr;
    readOnlyHint = nullptr;
    playButton = nullptr;
    slider = nullptr;
    clockLabel = nullptr;
    // Old widgets are hidden at once so nothing stale stays on screen until they are deleted.
    if (content)
        for (QObject* child : content->children())
            if (auto* widget = qobject_cast<QWidget*>(child)) {
                widget->hide();
                widget->deleteLater();
            }
    // 8. Photo
    QImage image;
    if (auto path = item.photoURL()) {
        QString why;
        // A missing file (ENOENT) is passed over silently, and other read failures are logged with
        // their reason. setAutoTransform applies the orientation stored in the image.
        if (const auto file = FileRead::device(*path, &why)) {
            QImageReader reader(file.get());
            reader.setAutoTransform(true);
            image = reader.read();
        } else if (errno != ENOENT) {
            log("detail: picture not shown for " + item.id + ": " + why);
        }
    }
    // The photo layout follows whether a picture actually decoded, not whether a path exists.
    hasPhotoLayout = !image.isNull();
    if (imageView) {
        imageView->setImage(image);
        // The weak-link notice shows only with a photo and a weak link.
        weakNote->setVisible(hasPhotoLayout && item.linkStrength == LinkStrength::weak);
        layoutPanes();
    }
    if (!content)
        return;
    // 9-11
    addHeader(item);
    // Notes and stickies get a read-only body in place of the editable blocks, and displayExternal
    // finishes the display itself.
    if (item.isExternal()) {
        displayExternal(item);
        return;
    }
    // A memo block appears when there is text, and always for the text and photo-only kinds, so
    // those can be typed into even when empty.
    if (!trimmed(item.text.value_or(QString())).isEmpty() || item.kind == ItemKind::text ||
        item.kind == ItemKind::photoOnly) {
        addTitle(T("메모", TODO_COPY("Memo")), EditField::memo, false);
        addEditable(EditField::memo, item.text.value_or(QString()), QStringLiteral("오발린"));
    }
    if (item.kind == ItemKind::voice)
        if (auto path = item.voiceURL(); path && QFile::exists(*path)) {
            addTitle(T("음성", TODO_COPY("Voice")), std::nullopt, false);
            addPlayerRow(item);
        }
    if (item.kind == ItemKind::voice || item.transcript) {
        // A pending status with an empty transcript shows a fixed message. A pending item that
        // already has text shows that text as editable.
        const bool pending = item.transcriptStatus == QStringLiteral("pending") &&
                             trimmed(item.transcript.value_or(QString())).isEmpty();
        if (pending) {
            addTitle(T("받아쓴 글", TODO_COPY("Transcript")), std::nullopt, false);
            addText(textBlock(TODO_COPY(QStringLiteral("말을 글로 옮기는 중이에요")), 14,
                              BrowserColors::tertiaryLabel(), QFont::Normal, true, 3),
                    8);
        } else if (item.transcript) {
            addTitle(T("받아쓴 글", TODO_COPY("Transcript")), EditField::transcript, false);
            addEditable(EditField::transcript, *item.transcript, std::nullopt);
        }
    }
    addSource(item);
    // Kept edits go back in only after this display's editors exist.
    restoreUnsaved(item.id);
    finishDisplay();
}

void DetailWindow::keepUnsaved() {
    // The current item's changed editor texts are moved into keptEdits under its id, so a failed
    // save survives a switch to another item. dirty and the autosave are cleared even when there
    // is no current item.
    if (dirty.isEmpty())
        return;
    if (current) {
        KeptEdit& kept = keptEdits[current->id];
        kept.item = *current;
        for (EditField field : std::as_const(dirty))
            if (InlineEditTextView* editor = editors.value(field))
                kept.texts.insert(field, editor->text());
        log(QStringLiteral("detail: unsaved edit kept for ") + current->id + ", tried again until saved");
    }
    dirty.clear();
    autosaveTimer.stop();
    saveFailureLogged = false;
}

void DetailWindow::restoreUnsaved(const QString& id) {
    // Kept texts are put back into this display's editors and marked dirty and unsaved. Any kept
    // edit still left, of this item or another, keeps the autosave scheduled.
    const auto found = keptEdits.find(id);
    if (found != keptEdits.end()) {
        // A field with no editor in this display stays kept.
        QMap<EditField, QString>& texts = found->texts;
        for (auto it = texts.begin(); it != texts.end();) {
            InlineEditTextView* editor = editors.value(it.key());
            if (!editor) {
                ++it;
                continue;
            }
            setRun(editor, it.value(), bodyFormat(), 3);
            if (QLabel* hint = placeholders.value(it.key()))
                hint->setVisible(it.value().isEmpty());
            dirty.insert(it.key());
            markUnsaved(it.key());
            // erase returns the next entry, so the loop goes on without skipping one.
            it = texts.erase(it);
        }
        if (texts.isEmpty())
            keptEdits.erase(found);
    }
    if (!dirty.isEmpty() || !keptEdits.isEmpty())
        scheduleAutosave();
}

void DetailWindow::finishDisplay() {
    // Every block is shown except the read-only hint, which waits for an attempt to type; the
    // layout is then redone and the column scrolled to its top.
    for (const Block& block : std::as_const(blocks))
        if (block.view != readOnlyHint)
            block.view->show();
    layoutContent();
    scroll->verticalScrollBar()->setValue(0);
}

void DetailWindow::addHeader(const Item& item) {
    // The badge and the meta line share one 22-pixel row. Notes and stickies show created and
    // edited dates; other items show their time and source application.
    auto* row = new FlippedView(QRect(), content);
    auto* badge = new InkLabel(Archive::kindBadge(item.kind), BrowserFonts::system(11.5, QFont::Medium),
                               BrowserColors::secondaryLabel(), BrowserColors::label(0.07 / 0.85), 9, row);
    QStringList parts;
    if (item.isExternal()) {
        parts << T("만든 날 ", TODO_COPY("Created ")) + Archive::shortDate(item.created())
              << T("고친 날 ", TODO_COPY("Edited ")) + Archive::shortDate(item.modified());
    } else {
        parts << Archive::headerTime(item.created());
        if (item.source.app && !item.source.app->isEmpty())
            parts << shownText(*item.source.app);
    }
    auto* meta = new InkLabel(parts.join(QStringLiteral(" · ")), BrowserFonts::system(13),
                              BrowserColors::secondaryLabel(), std::nullopt, 0, row);
    headerBadge = badge;
    headerMeta = meta;
    // Guarded pointers, because the layout closure can outlive widgets that display deletes later.
    QPointer<InkLabel> weakBadge(badge), weakMeta(meta);
    blocks.append({row,
                   [weakBadge, weakMeta](double width, double) {
                       if (weakBadge && weakMeta) {
                           // The badge takes its fitting width, and the meta line starts 10 pixels
                           // after it with at least 50 pixels. With width 400 and a 48-pixel
                           // badge, the meta line is at 58 and 342 wide.
                           const double b = weakBadge->fittingWidth();
                           weakBadge->setGeometry(QRectF(0, 0, b, 22).toAlignedRect());
                           weakMeta->setGeometry(
                               QRectF(b + 10, 0, std::max(width - b - 10, 50.0), 22).toAlignedRect());
                       }
                       return 22.0;
                   },
                   topPad, 0});
}

void DetailWindow::addTitle(const QString& title, std::optional<EditField> saved, bool noteEdit) {
    // A section title row, optionally trailed by the notes Edit button or by a hidden saved badge.
    // If both are asked for, the badge is the one aligned.
    auto* row = new FlippedView(QRect(), content);
    QTextEdit* label = textBlock(title, 11.5, BrowserColors::tertiaryLabel(), QFont::DemiBold, false, 0);
    label->setParent(row);
    QWidget* trailing = nullptr;
    if (noteEdit) {
        auto* button = new QPushButton(T("고치기", "Edit"), row);
        button->setFont(BrowserFonts::system(11));
        button->setFocusPolicy(Qt::NoFocus);
        button->setToolTip(
            TODO_COPY(QStringLiteral("메모 앱에서 고쳐요. 돌아오면 고친 내용을 다시 읽어 와요.")));
        AppStyle::setInline(button);
        connect(button, &QPushButton::clicked, this, [this] { editNoteInNotes(); });
        noteEditButton = button;
        trailing = button;
    }
    if (saved) {
        auto* badge = new QLabel(savedBadgeText(), row);
        badge->setFont(BrowserFonts::system(10.5));
        QPalette palette = badge->palette();
        palette.setColor(QPalette::WindowText, BrowserColors::tertiaryLabel());
        badge->setPalette(palette);
        badge->adjustSize();
        badge->hide();
        savedLabels.insert(*saved, badge);
        trailing = badge;
    }
    const QFont font = BrowserFonts::system(11.5, QFont::DemiBold);
    QPointer<QWidget> weakTrailing(trailing);
    blocks.append({row,
                   [label, title, font, weakTrailing](double, double) {
                       // The label is as wide as the title's advance, rounded up plus 2, so the
                       // title never wraps.
                       const double w = std::ceil(QFontMetricsF(font).horizontalAdvance(title)) + 2;
                       const double h = textHeight(label, w);
                       label->setGeometry(QRectF(0, 0, w, h).toAlignedRect());
                       if (!weakTrailing)
                           return h;
                       const double th = weakTrailing->height();
                       // Title and button share one middle; the taller one starts at the row's top, since
                       // the row cuts off what reaches above it.
                       if (th > h) {
                           // With a 24-pixel button and an 18-pixel title, the title moves down 3
                           // pixels.
                           label->move(0, int(std::lround((th - h) / 2)));
                           weakTrailing->move(int(w + 8), 0);
                       } else {
                           weakTrailing->move(int(w + 8), int(std::lround((h - th) / 2)));
                       }
                       return std::max(h, th);
                   },
                   24, 0});
}

void DetailWindow::addEditable(EditField field, const QString& text,
                               const std::optional<QString>& placeholder) {
    // The editor sits inset 6 by 4 inside its box. The placeholder shows only while the text is
    // empty.
    auto* box = new EditBoxView(content);
    auto* editor = new InlineEditTextView(box);
    editor->setGeometry(6, 4, 400, 22);
    setRun(editor, text, bodyFormat(), 3);
    // Clearing the undo stacks keeps the starting text from being undone.
    editor->document()->clearUndoRedoStacks();
    QPointer<EditBoxView> weakBox(box);
    QPointer<DetailWindow> weak(this);
    editor->onFocus = [weakBox, weak, field](bool focused) {
        if (weakBox)
            weakBox->setFocused(focused);
        if (focused && weak)
            weak->editorFocused(field);
    };
    editor->onTextChange = [weak, editor] {
        if (weak)
            weak->textDidChange(editor);
    };
    box->textView = editor;
    QLabel* hint = nullptr;
    if (placeholder) {
        hint = new QLabel(*placeholder, box);
        hint->setFont(BrowserFonts::system(15));
        QPalette palette = hint->palette();
        palette.setColor(QPalette::WindowText, BrowserColors::label(64.0 / 255 / 0.85));
        hint->setPalette(palette);
        hint->setAttribute(Qt::WA_TransparentForMouseEvents);
        hint->setVisible(text.isEmpty());
        placeholders.insert(field, hint);
    }
    editors.insert(field, editor);
    (field == EditField::memo ? memoView : transcriptView) = editor;
    QPointer<QLabel> weakHint(hint);
    blocks.append({box,
                   [editor, weakHint](double width, double) {
                       // The editor is at least 22 pixels high, and the box adds 8 around it: 40
                       // gives 48.
                       const double t = std::max(textHeight(editor, width), 22.0);
                       const QRect frame = QRectF(6, 4, width, t).toAlignedRect();
                       if (editor->geometry() != frame)
                           editor->setGeometry(frame);
                       if (weakHint)
                           weakHint->setGeometry(QRectF(4, 3, width, 20).toAlignedRect());
                       return t + 8;
                   },
                   4, 6});
}

void DetailWindow::addPlayerRow(const Item& item) {
    // A player is made only when none is kept. The factory may give none; then the row shows the
    // stored length, and togglePlay does nothing.
    if (!player) {
        player = makePlayer ? makePlayer(*item.voiceURL()) : nullptr;
        if (player) {
            QPointer<DetailWindow> weak(this);
            player->onFinished = [weak] {
                if (!weak || !weak->player)
                    return;
                // At the end the position returns to 0, so the next play starts from the
                // beginning.
                weak->player->setCurrentTime(0);
                weak->timer.stop();
                weak->updatePlayerUI();
            };
            player->onOpened = [weak] {
                if (weak)
                    weak->updatePlayerUI();
            };
            // The row stays without a player, as when none could be made; the next display tries again.
            // The player goes after its own call has returned.
            AudioPlayer* made = player.get();
            // The player is compared with the one made here, so a late call from a replaced player
            // does not drop the new one.
            player->onUnreadable = [weak, made] {
                Dispatch::onMain([weak, made] {
                    if (!weak || weak->player.get() != made)
                        return;
                    weak->player.reset();
                    weak->timer.stop();
                    weak->updatePlayerUI();
                });
            };
        }
        // The id is recorded even when no player was made. Because player stays empty, the next
        // addPlayerRow still tries again.
        playerItemID = item.id;
    }
    auto* row = new QWidget(content);
    auto* button = new PlayButton(row);
    button->setFocusPolicy(Qt::NoFocus);
    button->setGeometry(fromBottomLeft(QRect(0, 2, 32, 32), 36));
    connect(button, &QAbstractButton::clicked, this, [this] { togglePlay(); });
    auto* bar = new QSlider(Qt::Horizontal, row);
    bar->setFocusPolicy(Qt::NoFocus);
    bar->setRange(0, 1000);
    bar->setValue(0);
    // Every change by the user, a drag or a click on the track; the player's own updates come with the
    // slider's signals blocked.
    connect(bar, &QSlider::valueChanged, this, [this] { scrub(); });
    auto* clock = new QLabel(row);
    clock->setFont(BrowserFonts::digits(12));
    clock->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QPalette palette = clock->palette();
    palette.setColor(QPalette::WindowText, BrowserColors::secondaryLabel());
    clock->setPalette(palette);
    playButton = button;
    slider = bar;
    clockLabel = clock;
    updatePlayerUI();
    blocks.append(
        {row,
         [clock, bar](double width, double) {
             // The clock takes the last 86 pixels, and the bar runs from 44 to 96 pixels short of
             // the right edge, at least 40 wide. With width 400 the clock starts at 314 and the
             // bar is 260 wide.
             clock->setGeometry(fromBottomLeft(QRectF(width - 86, 10, 86, 16), 36).toAlignedRect());
             bar->setGeometry(
                 fromBottomLeft(QRectF(44, 9, std::max(width - 140, 40.0), 18), 36).toAlignedRect());
             return 36.0;
         },
         10, 0});
}

void DetailWindow::addSource(const Item& item) {
    // The application and window title come from other programs' windows.
    const QString app = trimmed(shownText(item.source.app.value_or(QString())));
    const QString title = trimmed(shownText(item.source.title.value_or(QString())));
    std::optional<QUrl> address;
    if (item.source.url) {
        const QUrl url(*item.source.url, QUrl::StrictMode);
        if (url.isValid() &&
            (url.scheme() == QStringLiteral("http") || url.scheme() == QStringLiteral("https")))
            address = url;
    }
    if (app.isEmpty() && title.isEmpty() && !address)
        return;
    sourceTitle = sourceLabel(item.hasPhoto());
    addTitle(*sourceTitle, std::nullopt, false);

    auto* view = new QTextBrowser(content);
    plain(view);
    view->resize(400, 20);
    view->setOpenLinks(false);
    view->setOpenExternalLinks(false);
    view->setFocusPolicy(Qt::ClickFocus);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    view->viewport()->setCursor(Qt::IBeamCursor);
    QTextCursor cursor(view->document());
    QTextBlockFormat block;
    block.setLineHeight(5, QTextBlockFormat::LineDistanceHeight);
    cursor.setBlockFormat(block);
    const QFont font = BrowserFonts::system(14);
    QString built;
    if (!app.isEmpty()) {
        QTextCharFormat format;
        format.setFont(font);
        format.setForeground(BrowserColors::label());
        cursor.insertText(app, format);
        built += app;
    }
    if (address || !title.isEmpty()) {
        // The second line starts a new paragraph only when an application line is above it.
        if (!built.isEmpty())
            cursor.insertBlock(block);
        QTextCharFormat format;
        format.setFont(font);
        // The title is shown if there is one, else the address itself; either way it links when
        // the address is valid.
        const QString second = !title.isEmpty() ? title : address->toString();
        if (address) {
            format.setForeground(linkColor());
            format.setAnchor(true);
            format.setAnchorHref(address->toString());
            format.setFontUnderline(true);
            format.setToolTip(address->toString());
        } else {
            format.setForeground(BrowserColors::secondaryLabel());
        }
        cursor.insertText(second, format);
    }
    // The view opens nothing itself, so clicks go through clickedOnLink. Hovering a link changes
    // the cursor to a pointing hand.
    connect(view, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) { clickedOnLink(link); });
    connect(view, &QTextBrowser::highlighted, view, [view](const QUrl& link) {
        view->viewport()->setCursor(link.isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
    });
    sourceView = view;
    addText(view, 8);
}

void DetailWindow::displayExternal(const Item& item) {
    // 1. Folder line of an Apple Note in a folder
    if (item.isNote() && item.folder && !item.folder->isEmpty()) {
        QTextEdit* line =
            textBlock(QString(), 12.5, BrowserColors::secondaryLabel(), QFont::Normal, false, 0);
        QTextCursor cursor(line->document());
        QTextCharFormat format;
        format.setFont(BrowserFonts::system(12.5));
        format.setForeground(BrowserColors::secondaryLabel());
        // The folder icon goes in as an object character only when the symbol image exists;
        // otherwise the line is just the name.
        if (auto icon = Symbols::image(QStringLiteral("folder"), 11, Symbols::Weight::regular,
                                       BrowserColors::secondaryLabel())) {
            DroppedPicture::install(line->document());
            cursor.insertText(QString(QChar::ObjectReplacementCharacter), DroppedPicture::format(*icon, 2));
            cursor.insertText(QStringLiteral(" "), format);
        }
        cursor.insertText(shownText(*item.folder), format);
        addText(line, 10);
    }
    // 2-3
    addTitle(T("메모", TODO_COPY("Memo")), std::nullopt, item.isNote());
    if (item.isNote())
        addReadOnlyHint(
            T("애플 메모는 메모 앱에서 고쳐요", TODO_COPY("Apple Notes are edited in the Notes app")),
            T("메모 앱에서 고치기", "Edit in Notes"), &DetailWindow::editNoteInNotes);
    else
        addReadOnlyHint(
            T("스티커 메모는 스티커 앱에서 고쳐요", TODO_COPY("Stickies are edited in the Stickies app")),
            T("스티커 앱 열기", "Open Stickies"), &DetailWindow::openStickies);
    // 4-5. The body scrolls inside its own view and fills the rest of the visible column.
    auto* body = new ReadOnlyTextView(content);
    body->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body->resize(400, 100);
    // The store's full text is shown, not the preview.
    setRun(body, trimmed(shownText(Store::fullText(item).value_or(QString()))), bodyFormat(), 3);
    QPointer<DetailWindow> weak(this);
    body->onTypeAttempt = [weak] {
        if (weak)
            weak->showReadOnlyHint();
    };
    memoView = body;
    blocks.append({body,
                   [weak, body](double width, double top) {
                       const double visible = weak && weak->scroll ? weak->scroll->height() : 500;
                       body->document()->setTextWidth(width);
                       // The body fills the scroll area's height minus its own top and 24 pixels,
                       // with a floor of 160. A 600-pixel area and a top of 140 give 436.
                       return std::max(visible - top - 24, 160.0);
                   },
                   8, 0});
    finishDisplay();
}

void DetailWindow::addReadOnlyHint(const QString& text, const QString& button,
                                   void (DetailWindow::*action)()) {
    // A tinted notice with a button whose click calls the given member function on this window.
    auto* hint = new FlippedView(QRect(), content);
    hint->setAutoFillBackground(true);
    QPalette palette = hint->palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(1.0f, 0.8f, 0.0f, 0.12f));
    hint->setPalette(palette);
    auto* label = new QLabel(text, hint);
    label->setFont(BrowserFonts::system(12.5));
    QPalette labelPalette = label->palette();
    labelPalette.setColor(QPalette::WindowText, BrowserColors::secondaryLabel());
    label->setPalette(labelPalette);
    label->setWordWrap(true);
    auto* go = new QPushButton(button, hint);
    go->setFont(BrowserFonts::system(11));
    go->setFocusPolicy(Qt::NoFocus);
    AppStyle::setInline(go);
    connect(go, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
    hint->hide();
    readOnlyHint = hint;
    blocks.append({hint,
                   [label, go](double width, double) {
                       // The button keeps its size beside the notice; a row too narrow for both wraps the
                       // notice rather than cutting off the button.
                       const int room = std::max(int(width) - 10 - 10 - go->width() - 10, 40);
                       const int oneLine =
                           int(std::ceil(QFontMetricsF(label->font()).horizontalAdvance(label->text()))) + 1;
                       const int textWidth = std::min(oneLine, room);
                       const int textHeight = label->heightForWidth(textWidth);
                       label->setGeometry(10, 7, textWidth, textHeight);
                       go->move(10 + textWidth + 10, 5);
                       // The row is at least 30 pixels high.
                       return double(std::max(30, 7 + textHeight + 6));
                   },
                   8, 0});
}

void DetailWindow::showReadOnlyHint() {
    // The hint is shown once; further typing attempts do nothing while it is visible.
    if (!readOnlyHint || !readOnlyHint->isHidden())
        return;
    readOnlyHint->show();
    layoutContent();
    log(QStringLiteral("detail: read-only text typed into → hint shown"));
}
