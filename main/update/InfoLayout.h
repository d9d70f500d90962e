#pragma once
// The shared look of the update and notice windows: the application icon at the left, a column of texts, an
// optional picture, link and notes box, and a row of buttons, in a fixed-width window whose Esc goes to
// its controller (Return goes to the default button, see AppStyle::setDefault).

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QWidget>

#include <functional>

// A fixed-size, closable information window.
class InfoNSWindow : public QWidget {
    Q_OBJECT
public:
    explicit InfoNSWindow(QWidget* parent = nullptr);

    // Esc without Shift, Control, Option or Command; nothing else happens when it is set.
    std::function<void()> onEscape;
    // The controller's say over closing: asked first, then told.
    std::function<bool()> shouldClose;
    std::function<void()> willClose;

    // The standard cancel action; answers whether the hook took it.
    bool cancelOperation();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

namespace InfoLayout {

inline constexpr int width = 560;
// Texts from the feed longer than this (UTF-16 units) are shown cut, with "…": laying out a feed's worth of
// text would hold the GUI thread for seconds.
inline constexpr qsizetype maxShownChars = 10000;
inline constexpr int pad = 20;
inline constexpr int iconSide = 64;
inline constexpr int gap = 16;
inline constexpr int column = width - 2 * pad - iconSide - gap;
inline constexpr int boxInset = 12;
inline constexpr int boxMax = 260;

// "자세히 보기 →" / "Learn more →", fixed at its first use.
const QString& linkText();

QColor labelColor();
QColor secondaryLabelColor();
QColor separatorColor();
QColor textBackgroundColor();

// A wrapping plain-text label of the given width; feed texts are never read as rich text.
QLabel* label(const QString& text, qreal size, QFont::Weight weight = QFont::Normal,
              const QColor& color = labelColor(), bool selectable = false, int width = column);
// The picture scaled to the width (narrower when it would pass maxHeight), with rounded corners.
QLabel* imageView(const QImage& image, int width, std::optional<int> maxHeight = std::nullopt);
// The size imageView gives a picture.
QSize imageSize(const QSize& picture, int width, std::optional<int> maxHeight);
// A vertical stack, leading alignment; custom spacings after the given views replace the spacing.
QWidget* vstack(const QList<QWidget*>& views, int spacing, const QHash<QWidget*, int>& customAfter = {});
// The height a stack needs at its width.
int fittingHeight(QWidget* stack, int width);

struct Box {
    QFrame* box;
    int height;
};
// A bordered, rounded box of the width whose content scrolls once it is taller than boxMax.
Box box(const QList<QWidget*>& views, int width);
// The window around the column, sized to it, not shown.
InfoNSWindow* window(const QString& title, QWidget* column);

} // namespace InfoLayout
