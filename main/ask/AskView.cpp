/*
 * Runs the Ask pane from question to answer. askClicked commits any open input-method composition
 * and reads the memos and the time on the GUI thread. It then picks the memos on a background
 * thread and calls ask back on the GUI thread. ask either records a "noMatch" entry at once, or
 * starts the thumbnails and sends the question to the responder or the model under a time limit.
 * finish turns the reply into an "ok" or "error" entry. record stores the entry, refills the
 * history list and shows it, and layoutAnswer rebuilds the answer area. busy, answerBuild,
 * cardsWaiting and noPicture are shared by these steps and by the late thumbnail callbacks.
 */
#include "ask/AskView.h"

#include "ask/Ask.h"
#include "ask/AskCard.h"
#include "ask/AskRetrieval.h"
#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/ArchiveWindow.h"
#include "browser/BrowserFonts.h"
#include "browser/DetailViews.h"
#include "browser/DetailWindow.h"
#include "browser/Symbols.h"
#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "mail/ClaudeAPI.h"
#include "platform/Dispatch.h"
#include "platform/Geometry.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>

namespace {

QColor separatorColor() {
    return QColor(0, 0, 0, 26);
}
QColor placeholderColor() {
    return QColor(0, 0, 0, 63);
}

// The widget's palette is copied, one role changed and the whole palette set back, so the other
// roles keep their values.
void setColor(QWidget* widget, QPalette::ColorRole role, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(role, color);
    widget->setPalette(palette);
}

// The question box's frame: rounded, hairline border, text background.
class InputBox : public QWidget {
public:
    explicit InputBox(QWidget* parent) : QWidget(parent), border(separatorColor()), fill(Qt::white) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(border, 1));
        painter.setBrush(fill);
        // Inset by half a pixel so that the 1-pixel pen falls on whole pixels inside the widget
        // and no edge of the frame is clipped; the corners have radius 8.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }

private:
    QColor border, fill;
};

// One history row: the question above its day and time, the quiet selection behind them.
class HistoryDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Holds the day-and-time text that reloadHistory computes once per row, so painting never
    // parses dates; the display role holds the question.
    static constexpr int dateRole = Qt::UserRole + 1;

    // Fixed at 200 by 46, the same size reloadHistory gives each row and the height the frames
    // below are flipped against; the list's uniform item sizes rely on it.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {200, 46}; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QRect r = option.rect;
        if (option.state & QStyle::State_Selected)
            QuietRowView::drawSelection(*painter, r);
        painter->save();
        // Frames of the 200 by 46 cell, origin at its bottom-left corner.
        const QRect question = fromBottomLeft(QRect(8, 22, 186, 17), 46).translated(r.topLeft());
        const QRect date = fromBottomLeft(QRect(8, 5, 186, 14), 46).translated(r.topLeft());
        const QFont questionFont = BrowserFonts::system(12.5);
        painter->setFont(questionFont);
        painter->setPen(BrowserColors::label());
        // The question is simplified, so line breaks and runs of spaces become single spaces and a
        // multi-line question fits its one-line frame, then elided on the right to the frame's
        // width.
        painter->drawText(
            question, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetrics(questionFont)
                .elidedText(index.data().toString().simplified(), Qt::ElideRight, question.width()));
        const QFont dateFont = BrowserFonts::system(10.5);
        painter->setFont(dateFont);
        painter->setPen(BrowserColors::tertiaryLabel());
        painter->drawText(date, Qt::AlignLeft | Qt::AlignVCenter, index.data(dateRole).toString());
        painter->restore();
    }
};

// Empty when the stored time does not parse; otherwise the day label of the Korea-time day, for
// example "Today", then the row time, giving something like "Today 3:05 PM" in English.
QString historyDate(const AskEntry& entry, const QDateTime& now) {
    const auto at = parseISO(entry.at);
    if (!at)
        return QString();
    return Archive::dayLabel(kstDayKey(*at), now, isKorean()) + " " + Archive::rowTime(*at);
}

// The pane as the memo list sees it.
class AskViewPane : public AskPane {
public:
    // Owns the view through a QPointer: if a parent window destroyed the view first, the pointer
    // is null and the delete does nothing.
    AskViewPane() : pane(new AskView) {}
    ~AskViewPane() override { delete pane.data(); }
    QWidget* view() override { return pane; }
    // Each setter replaces the default that the AskView constructor installs.
    void setLoader(std::function<ItemList()> loader) override { pane->loader = std::move(loader); }
    void setNow(std::function<QDateTime()> now) override { pane->now = std::move(now); }
    void setOnOpen(std::function<void(const Item&, const ItemList&)> onOpen) override {
        pane->onOpen = std::move(onOpen);
    }
    QWidget* input() override { return pane->input; }
    void askClicked() override { pane->askClicked(); }
    void memosChanged() override { pane->memosChanged(); }
    void reload() override { pane->reload(); }

    QPointer<AskView> pane;
};

// Sends the body to the language model with the label "ask"; only the reply text is passed on.
void sendToModel(const Json::Object& body, std::function<void(std::optional<QString>)> completion) {
    ClaudeAPI::send(body, QStringLiteral("ask"),
                    [completion](const std::optional<QString>& text, const QString&) { completion(text); });
}

} // namespace

// ---- Building

AskView::AskView(QWidget* parent) : QWidget(parent) {
    loader = [] { return Store::loadAll(false, true); };
    // In seconds: ask multiplies it by 1000 for its timer.
    answerTimeLimit = ClaudeAPI::timeout + 5;
    now = [] { return QDateTime::currentDateTimeUtc(); };

    inputBox = new InputBox(this);
    input = new QTextEdit(inputBox);
    input->setAcceptRichText(false);
    input->setUndoRedoEnabled(true);
    input->setFont(BrowserFonts::system(14));
    input->setFrameShape(QFrame::NoFrame);
    input->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    input->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    input->setLineWrapMode(QTextEdit::WidgetWidth);
    input->document()->setDocumentMargin(8);
    setColor(input, QPalette::Base, Qt::transparent);
    input->viewport()->setAutoFillBackground(false);
    // The filter sees input-method events and Ctrl+Return before the text edit handles them (see
    // eventFilter).
    input->installEventFilter(this);
    connect(input, &QTextEdit::textChanged, this,
            [this] { placeholder->setVisible(input->document()->isEmpty()); });

    placeholder = new QLabel(T(QStringLiteral("예: 지난달에 적은 카페 이름 찾아줘"),
                               TODO_COPY(QStringLiteral("e.g. Find the café name I wrote last month"))),
                             inputBox);
    placeholder->setFont(BrowserFonts::system(14));
    setColor(placeholder, QPalette::WindowText, placeholderColor());
    // Lets clicks pass to the text edit underneath, and raises the label above it so it stays
    // visible over the edit.
    placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    placeholder->raise();

    askButton = new QPushButton(T(QStringLiteral("물어보기"), QStringLiteral("Ask")), this);
    askButton->setToolTip(QStringLiteral("⌃↩")); // the key is Ctrl+Return here
    askButton->setFont(BrowserFonts::system(13));
    askButton->setDefault(true); // the application's style tints the default button with the accent colour
    connect(askButton, &QPushButton::clicked, this, [this] { askClicked(); });

    // One line, cut at its tail when too long.
    status = new InkLabel(QString(), BrowserFonts::system(12), BrowserColors::secondaryLabel(), std::nullopt,
                          0, this);

    historyTable = new QListWidget(this);
    historyTable->setItemDelegate(new HistoryDelegate(historyTable));
    historyTable->setFrameShape(QFrame::NoFrame);
    historyTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    historyTable->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    historyTable->setUniformItemSizes(true);
    historyTable->setSelectionMode(QAbstractItemView::SingleSelection);
    setColor(historyTable, QPalette::Base, Qt::transparent);
    historyTable->viewport()->setAutoFillBackground(false);
    // The row number indexes history directly, because reloadHistory adds the rows in history's
    // order.
    connect(historyTable, &QListWidget::clicked, this,
            [this](const QModelIndex& index) { historyClicked(index.row()); });

    answerContent = new FlippedView();
    answerScroll = new QScrollArea(this);
    answerScroll->setFrameShape(QFrame::NoFrame);
    answerScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    answerScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Not resizable: layoutAnswer sets the content's size itself, with a height taken from what it
    // laid out.
    answerScroll->setWidgetResizable(false);
    answerScroll->setWidget(answerContent);
    setColor(answerScroll, QPalette::Window, Qt::transparent);
    answerScroll->viewport()->setAutoFillBackground(false);
    answerContent->setAutoFillBackground(false);

    // Needs now and historyTable, so it comes after both are set.
    reloadHistory();
    resize(400, 300);
}

std::unique_ptr<AskPane> AskView::makePane() {
    return std::make_unique<AskViewPane>();
}

AskView* AskView::of(AskPane* pane) {
    return pane ? qobject_cast<AskView*>(pane->view()) : nullptr;
}

bool AskView::placeholderShown() const {
    return !placeholder->isHidden();
}

QWidget* AskView::answerArea() const {
    return answerContent;
}

// ---- Layout

void AskView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layout();
}

void AskView::layout() {
    const int W = width(), H = height();
    // With width W, the box keeps 20-pixel margins. The button is at x = W − 112 and 96 wide. The
    // status spans 20 to W − 124, so it ends before the button. The history is 210 wide at x = 14,
    // and the answer runs from 234 to W − 20.
    inputBox->setGeometry(20, 8, W - 40, 72);
    input->setGeometry(0, 0, inputBox->width(), inputBox->height());
    // The box counts its frames from its bottom-left corner.
    placeholder->setGeometry(fromBottomLeft(QRect(9, 8, inputBox->width() - 18, 18), inputBox->height()));
    askButton->setGeometry(W - 112, 86, 96, 30);
    status->setGeometry(20, 93, W - 144, 16);
    historyTable->setGeometry(14, 126, 210, H - 138);
    answerScroll->setGeometry(234, 126, W - 254, H - 138);
    layoutAnswer();
    placeholder->setVisible(input->document()->isEmpty());
}

// Every rebuild bumps answerBuild, so a thumbnail callback from an earlier build finds a different
// number and adds no card; cardsWaiting restarts from zero for the same reason.
void AskView::layoutAnswer() {
    // Removed later, not at once: a card may be rebuilding the area from inside its own click.
    for (QWidget* child : answerContent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
    ++answerBuild;
    cardsWaiting = 0;
    const int W = answerScroll->viewport()->width();
    // With nothing shown, or a viewport 40 pixels wide or less, the area becomes a 1-pixel strip;
    // the max keeps its width above zero.
    if (!shown || W <= 40) {
        answerContent->setGeometry(0, 0, std::max(W, 1), 1);
        return;
    }
    const AskEntry entry = *shown;
    int y = 4;
    // Each call adds a read-only, transparent QTextEdit at y, sized to its text's height at width
    // W, and moves y down by that height.
    auto text = [&](const QString& body, double size, const QColor& color, QFont::Weight weight,
                    bool selectable) {
        auto* view = new QTextEdit(answerContent);
        view->setFrameShape(QFrame::NoFrame);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setAcceptRichText(false);
        view->setReadOnly(true);
        view->document()->setDocumentMargin(0);
        setColor(view, QPalette::Base, Qt::transparent);
        view->viewport()->setAutoFillBackground(false);
        view->setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                                 : Qt::NoTextInteraction);
        view->setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
        view->resize(W, 20);
        QTextCharFormat format;
        format.setFont(BrowserFonts::system(size, weight));
        format.setForeground(color);
        QTextBlockFormat block;
        // The 4-pixel line spacing is set on the first block and then merged over the whole
        // document: the inserted body may contain line breaks that start new blocks, and those
        // need it as well.
        block.setLineHeight(4, QTextBlockFormat::LineDistanceHeight);
        QTextCursor cursor(view->document());
        cursor.setBlockFormat(block);
        cursor.setBlockCharFormat(format);
        cursor.insertText(body, format);
        cursor.select(QTextCursor::Document);
        cursor.mergeBlockFormat(block);
        const int height = int(DetailWindow::textHeight(view, W));
        view->setGeometry(0, y, W, height);
        view->show();
        y += height;
        return view;
    };

    text(entry.question, 12, BrowserColors::secondaryLabel(), QFont::Medium, true);
    y += 8;

    // The cited memos that still exist, in citation order; the first of a repeated id wins.
    QHash<QString, Item> byId;
    for (const Item& item : loader ? loader() : ItemList())
        if (!byId.contains(item.id))
            byId.insert(item.id, item);
    ItemList found;
    // Cited ids whose memo is gone are skipped, so the numbers count only the memos that are
    // found.
    for (const QString& id : entry.cited)
        if (byId.contains(id))
            found.append(byId.value(id));

    QString answer;
    if (entry.status == QStringLiteral("noMatch")) {
        answer = Ask::noMatchText();
    } else if (entry.status == QStringLiteral("error")) {
        answer = Ask::errorText();
    } else {
        answer = entry.answer.value_or(QString());
        // Each "[id]" of a found memo becomes its position. For example, with found memos a and b,
        // "[b]" becomes "[2]". A cited id with no memo keeps its bracketed text.
        for (qsizetype n = 0; n < found.size(); ++n)
            answer.replace(u'[' + found[n].id + u']', u'[' + QString::number(n + 1) + u']');
    }
    text(answer, 15, BrowserColors::label(), QFont::Normal, true);

    if (!found.isEmpty()) {
        y += 22;
        text(T(QStringLiteral("근거가 된 메모"), TODO_COPY(QStringLiteral("Memos used"))), 11.5,
             BrowserColors::tertiaryLabel(), QFont::DemiBold, false);
        y += 8;
        QPointer<AskView> weak(this);
        const QDateTime at = now ? now() : QDateTime::currentDateTimeUtc();
        const qreal ratio = devicePixelRatioF();
        const int build = answerBuild;
        // Each card is 58 pixels tall and the cards are 64 apart, so three cards move y down by
        // 192.
        for (qsizetype n = 0; n < found.size(); ++n, y += 64) {
            const Item& item = found[n];
            const int number = int(n + 1);
            const QRect frame(0, y, W, 58);
            const QImage thumbnail = cachedListThumb(item, AskCard::thumbWidth, ratio);
            // A card is made at once when the thumbnail is already cached, the memo has no photo,
            // or its photo failed before; in the last two cases it gets a null image.
            if (!thumbnail.isNull() || !item.hasPhoto() || noPicture.contains(item.id)) {
                addCard(item, number, at, thumbnail, frame, found);
                continue;
            }
            // Its picture is made on the pool, and the card then takes its place, unless the area was rebuilt
            // meanwhile.
            ++cardsWaiting;
            listThumbAsync(item, AskCard::thumbWidth, ratio,
                           [weak, build, item, number, at, ratio, frame, found] {
                               // The callback does nothing if the view is gone or the area was
                               // rebuilt after it was requested.
                               if (!weak || weak->answerBuild != build)
                                   return;
                               // Counted down before the card is added; waitUntilAnswered waits
                               // until the count reaches zero.
                               --weak->cardsWaiting;
                               const QImage made = cachedListThumb(item, AskCard::thumbWidth, ratio);
                               // A thumbnail still null after the attempt marks the photo as
                               // unusable, so later rebuilds make the card at once instead of
                               // waiting again.
                               if (made.isNull())
                                   weak->noPicture.insert(item.id);
                               weak->addCard(item, number, at, made, frame, found);
                           });
        }
    }
    if (entry.sentCount > 0) {
        y += 10;
        text(Ask::sentText(entry.sentCount), 11, BrowserColors::tertiaryLabel(), QFont::Normal, false);
    }
    // The content is at least as tall as the viewport, with 12 pixels below the last element.
    answerContent->setGeometry(0, 0, W, std::max(y + 12, answerScroll->viewport()->height()));
}

void AskView::addCard(const Item& item, int number, const QDateTime& at, const QImage& thumbnail,
                      const QRect& frame, const ItemList& found) {
    auto* card = new AskCard(item, number, at, thumbnail, answerContent);
    QPointer<AskView> weak(this);
    // Passes the clicked memo together with the whole list of found memos.
    card->onClick = [weak, item, found] {
        if (weak && weak->onOpen)
            weak->onOpen(item, found);
    };
    card->setGeometry(frame);
    card->show();
}

// ---- History

void AskView::reloadHistory() {
    // The rows are added in the loaded order, which is what historyClicked relies on.
    history = AskHistory::load();
    historyTable->clear();
    const QDateTime at = now ? now() : QDateTime::currentDateTimeUtc();
    for (const AskEntry& entry : std::as_const(history)) {
        auto* row = new QListWidgetItem(entry.question, historyTable);
        row->setData(HistoryDelegate::dateRole, historyDate(entry, at));
        row->setSizeHint(QSize(200, 46));
    }
}

void AskView::memosChanged() {
    // A changed memo's photo may now be readable, so the failures recorded so far are forgotten.
    noPicture.clear();
    if (shown)
        layoutAnswer();
}

void AskView::reload() {
    noPicture.clear();
    reloadHistory();
    // An entry the history no longer holds is not shown; one it still holds shows the memos found now.
    if (shown && !history.contains(*shown))
        shown.reset();
    // While a question is under way its waiting text is left in place.
    if (!busy)
        status->setText(QString());
    layoutAnswer();
}

void AskView::historyClicked(int row) {
    if (row < 0 || row >= history.size())
        return;
    show(history[row]);
}

void AskView::show(const AskEntry& entry) {
    // Also clears the waiting text that ask sets, because finish reaches this through record.
    shown = entry;
    status->setText(QString());
    layoutAnswer();
}

void AskView::record(const AskEntry& entry) {
    // The order matters: the entry is stored first, then the list is reloaded from storage, and
    // only then is the entry shown.
    AskHistory::add(entry);
    reloadHistory();
    show(entry);
}

// ---- Asking

bool AskView::eventFilter(QObject* watched, QEvent* event) {
    // Each input-method event replaces the marked text; a commit carries an empty preedit string,
    // which empties composing.
    if (watched == input && event->type() == QEvent::InputMethod)
        composing = static_cast<QInputMethodEvent*>(event)->preeditString();
    if (watched == input && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Ctrl with either Return key asks and consumes the key, so no line break is inserted; a
        // plain Return still adds a line.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & Qt::ControlModifier)) {
            askClicked();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void AskView::askClicked() {
    // A composition still open belongs to the question. The input method is asked to commit it; one that
    // does not (or no longer can) gets it committed as shown.
    if (!composing.isEmpty()) {
        // Committing normally sends an input-method event that passes through the filter and
        // empties composing. The synthetic commit below also passes through the filter, which
        // empties composing.
        QGuiApplication::inputMethod()->commit();
        if (!composing.isEmpty()) {
            QInputMethodEvent commit;
            commit.setCommitString(composing);
            QCoreApplication::sendEvent(input, &commit);
        }
    }
    const QString question = trimmed(input->toPlainText());
    // The open composition is still committed when the question is empty or a question is under
    // way.
    if (question.isEmpty() || busy)
        return;
    const ItemList items = loader ? loader() : ItemList();
    const QDateTime at = now ? now() : QDateTime::currentDateTimeUtc();
    const QString stamp = isoString(at);
    // busy is set before the background work starts, so further clicks are ignored until ask or
    // finish clears it.
    busy = true;
    askButton->setEnabled(false);
    QPointer<AskView> weak(this);
    // The worker gets copies of the memos, question and times; weak is used only back on the GUI
    // thread.
    Dispatch::inBackground([weak, items, question, at, stamp] {
        // Only the memos whose text is on disk are copied, to hold it whole; the rest are shared.
        ItemList full;
        full.reserve(items.size());
        for (auto it = items.begin(); it != items.end(); ++it)
            if (it->isNote() || it->textIsPreview)
                full.append(Store::withFullText(*it));
            else
                full.append(it.ref());
        const ItemList picked = AskRetrieval::select(full, question, at);
        Dispatch::onMain([weak, question, picked, stamp] {
            if (weak)
                weak->ask(question, picked, stamp);
        });
    });
}

void AskView::ask(const QString& question, const ItemList& picked, const QString& at) {
    // No memo passed the selection: the question is recorded as "noMatch" with nothing sent, and
    // the model is never called.
    if (picked.isEmpty()) {
        busy = false;
        askButton->setEnabled(true);
        record(AskEntry{question, std::nullopt, {}, QStringLiteral("noMatch"), 0, at});
        log(QStringLiteral("ask: no related memos for a %1-char question (no API call)")
                .arg(graphemeCount(question)));
        return;
    }
    status->setText(Ask::waitingText(picked.size()));
    log(QStringLiteral("ask: %1 memos selected").arg(picked.size()));

    // The answer's cards are made when it comes: the pictures of the memos it may cite are made meanwhile.
    QPointer<AskView> weak(this);
    const qreal ratio = devicePixelRatioF();
    for (const Item& item : picked) {
        if (!item.hasPhoto())
            continue;
        // A photo that failed earlier is tried again for this question.
        noPicture.remove(item.id);
        listThumbAsync(item, AskCard::thumbWidth, ratio, [weak, item, ratio] {
            if (weak && cachedListThumb(item, AskCard::thumbWidth, ratio).isNull())
                weak->noPicture.insert(item.id);
        });
    }

    // The answer is taken once: from the model or responder, or as a failure when the time limit passes.
    auto taken = std::make_shared<bool>(false);
    auto completion = [weak, taken, question, picked, at](std::optional<QString> reply) {
        if (*taken)
            return;
        *taken = true;
        if (weak)
            weak->finish(question, picked, at, reply);
    };
    // The timer has this view as its context, so it does not fire after the view is destroyed; it
    // is not cancelled when a reply comes, and taken makes it a no-op.
    QTimer::singleShot(int(answerTimeLimit * 1000), this, [completion] { completion(std::nullopt); });
    // A responder, when set, answers in place of the model.
    if (responder)
        (*responder)(question, picked, completion);
    else
        sendToModel(Ask::requestBody(question, picked), completion);
}

// The reply is parsed against the ids of the memos sent. A missing reply, or one that parse
// rejects, is recorded as "error", still with the count of memos sent.
void AskView::finish(const QString& question, const ItemList& picked, const QString& at,
                     const std::optional<QString>& reply) {
    busy = false;
    askButton->setEnabled(true);
    QSet<QString> valid;
    for (const Item& item : picked)
        valid.insert(item.id);
    const auto answer = reply ? Ask::parse(*reply, valid) : std::nullopt;
    if (answer)
        record(AskEntry{question, answer->text, answer->cited, QStringLiteral("ok"), picked.size(), at});
    else
        record(AskEntry{question, std::nullopt, {}, QStringLiteral("error"), picked.size(), at});
}

void AskView::waitUntilAnswered(const QString& question, double timeout) {
    // Checks the conditions every 20 milliseconds while running the event loop, and simply returns
    // when the deadline passes, whether or not the answer arrived.
    QDeadlineTimer deadline(qint64(timeout * 1000));
    while (!deadline.hasExpired() && (!shown || shown->question != question || busy || cardsWaiting > 0))
        Dispatch::runLoopFor(0.02);
}
