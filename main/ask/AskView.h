#pragma once
// The Ask pane of the memo list: a question box with its Ask button, a one-line status, the earlier
// questions, and the answer area with the question, the answer with numbered citations, a card per cited
// memo and how many memos were sent. The memos are chosen off the GUI thread; the answer comes from the
// language model or from a replaceable responder.

#include "ask/AskHistory.h"
#include "foundation/Item.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AskPane;
class FlippedView;
class InkLabel;
class QLabel;
class QListWidget;
class QPushButton;
class QScrollArea;
class QTextEdit;

class AskView : public QWidget {
    Q_OBJECT
public:
    // Answers a question in place of the model: called on the GUI thread with the trimmed question, the
    // chosen memos and a completion that must be called once, on the GUI thread, with the raw reply or none.
    using Responder = std::function<void(const QString& question, const ItemList& picked,
                                         std::function<void(std::optional<QString>)> completion)>;

    explicit AskView(QWidget* parent = nullptr);

    // The pane as the memo list window takes it in.
    static std::unique_ptr<AskPane> makePane();
    // The Ask pane inside a pane handed to the memo list, if it is one of ours.
    static AskView* of(AskPane* pane);

    QTextEdit* input = nullptr;
    QPushButton* askButton = nullptr;
    InkLabel* status = nullptr;
    QListWidget* historyTable = nullptr;
    QList<AskEntry> history;
    std::optional<AskEntry> shown;
    std::function<ItemList()> loader;
    std::function<QDateTime()> now;
    std::function<void(const Item&, const ItemList&)> onOpen;
    std::optional<Responder> responder;
    // How long a question waits for its answer before it ends as a failure: the language-model client's own
    // time limit and a little more, so that the client's failure normally comes first.
    double answerTimeLimit = 0;

    void askClicked();
    using QWidget::show;
    void show(const AskEntry& entry);
    void reloadHistory();
    // The memos changed: the shown answer's cards are made again for the cited memos the loader returns.
    void memosChanged();
    // The history file and the memos were replaced (the demo's reset): both are read again, and an entry
    // the history no longer holds stops being shown.
    void reload();
    // Turns the event loop until the pane shows an entry for the question, is not busy and has made all of
    // its cards, or until the time-out passes.
    void waitUntilAnswered(const QString& question, double timeout = 5);
    bool isBusy() const { return busy; }
    bool placeholderShown() const;
    QWidget* answerArea() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layout();
    void layoutAnswer();
    void historyClicked(int row);
    void ask(const QString& question, const ItemList& picked, const QString& at);
    void finish(const QString& question, const ItemList& picked, const QString& at,
                const std::optional<QString>& reply);
    void record(const AskEntry& entry);
    void addCard(const Item& item, int number, const QDateTime& at, const QImage& thumbnail,
                 const QRect& frame, const ItemList& found);

    QWidget* inputBox = nullptr;
    QLabel* placeholder = nullptr;
    QScrollArea* answerScroll = nullptr;
    FlippedView* answerContent = nullptr;
    bool busy = false;
    int answerBuild = 0;     // counts the answer area's rebuilds: a card made late goes only into its own
    int cardsWaiting = 0;    // cards of this build waiting for their thumbnails
    QSet<QString> noPicture; // memos whose photo could not be made into a thumbnail, until the memos change
    QString composing; // the input method's marked text, not yet part of the input's text
};
