/*
 * A proxy style over Qt's Fusion, with the light and dark palettes and the fonts that go with it.
 * OrvalinStyle changes sizes, content rectangles and drawing for push buttons, framed line edits,
 * horizontal sliders without ticks and checkable menu items, and hands every other case to Fusion.
 * A button whose bezelProperty holds "inline" becomes a compact pill instead of a bezel inside a
 * shadow margin. install() puts the style, the light palette and the font on a QApplication.
 * darkPalette() starts from the light one. setDefault() gives a default button Return and Enter
 * shortcuts of its own, which takesReturn() later recognises.
 */
#include "platform/AppStyle.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QPushButton>
#include <QShortcut>
#include <QSlider>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

namespace {

// Dynamic property read by isInline(): only the string "inline" switches a button to the pill
// look; any other value, or none, keeps the full bezel.
const char* const bezelProperty = "orvalinBezel";

// Push button frames as the design measures them: the frame holds the bezel and the room its shadow takes
// (6 at each side, 5 above and below), the bezel itself is 22 high with 13 beside the title.
constexpr int frameInsetX = 6;
constexpr int frameInsetY = 5;
constexpr int bezelHeight = 22;
constexpr int titlePadding = 13;
// An inline button's fixed height, with inlinePadding beside its title on each side and no frame
// inset.
constexpr int inlineHeight = 17;
constexpr int inlinePadding = 8;
// Inset of a framed line edit's text from its left and right edges, so the text keeps clear of the
// 6-pixel corners.
constexpr int fieldPadding = 7;

// Black at the given opacity whatever the palette, so the slider knob's shadow and hairline stay
// dark in the dark look too.
QColor labelColor(double alpha = 0.85) {
    return QColor::fromRgbF(0, 0, 0, float(alpha));
}
// The label colour of the palette's appearance at the given opacity: black in the light look, white in the
// dark one.
QColor ink(const QPalette& palette, double alpha) {
    QColor color = palette.color(QPalette::Active, QPalette::WindowText);
    color.setAlphaF(float(alpha));
    return color;
}
// Shared by the light palette's Highlight and the default button's bezel.
QColor accentColor() {
    return QColor(0, 122, 255);
}

// A null widget counts as not inline, so the full bezel is used.
bool isInline(const QWidget* widget) {
    return widget && widget->property(bezelProperty).toString() == QLatin1String("inline");
}

class OrvalinStyle : public QProxyStyle {
public:
    OrvalinStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    // Left-button clicks on a slider jump to the click point, and no button pages the slider, so a
    // track click never steps by pageStep.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        switch (hint) {
        case SH_ScrollBar_Transient: // overlay scroll bars: they take no width and show while scrolling
            return 1;
        case SH_DialogButtonBox_ButtonsHaveIcons:
            return 0;
        case SH_Slider_AbsoluteSetButtons: // a click on a slider's track puts the knob there, as players do
            return Qt::LeftButton;
        case SH_Slider_PageSetButtons:
            return Qt::NoButton;
        default:
            return QProxyStyle::styleHint(hint, option, widget, returnData);
        }
    }

    // A zero button shift keeps the title in place while the button is pressed; the bezel colour
    // alone shows the press.
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        switch (metric) {
        case PM_ScrollBarExtent:
            return 10;
        case PM_ButtonShiftHorizontal:
        case PM_ButtonShiftVertical:
            return 0;
        default:
            break;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                           const QWidget* widget) const override {
        // Flat buttons, and any option that is not a button option, get Fusion's size.
        if (type == CT_PushButton) {
            const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
            if (button && !(button->features & QStyleOptionButton::Flat)) {
                // contents is the title's (and icon's) size; the frame adds the bezel's padding and insets.
                if (isInline(widget))
                    return {contents.width() + 2 * inlinePadding, inlineHeight};
                // Example: a title 50 wide gives 50 + 2·13 + 2·6 = 88 wide and 22 + 2·5 = 32 high.
                return {contents.width() + 2 * titlePadding + 2 * frameInsetX, bezelHeight + 2 * frameInsetY};
            }
        }
        return QProxyStyle::sizeFromContents(type, option, contents, widget);
    }

    QRect subElementRect(SubElement element, const QStyleOption* option,
                         const QWidget* widget) const override {
        // Contents, focus rectangle and bevel all use bezelRect, so the title centres on the bezel
        // rather than on the frame with its shadow margin.
        if (element == SE_PushButtonContents || element == SE_PushButtonFocusRect ||
            element == SE_PushButtonBevel)
            return bezelRect(option->rect, widget);
        if (element == SE_LineEditContents) {
            // The text keeps clear of the rounded corners.
            const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
            // Only framed fields (lineWidth above zero) get the padding; frameless ones keep
            // Fusion's rectangle.
            if (frame && frame->lineWidth > 0)
                return option->rect.adjusted(fieldPadding, 1, -fieldPadding, -1);
        }
        return QProxyStyle::subElementRect(element, option, widget);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        if (element == CE_PushButtonBevel) {
            const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
            if (button && !(button->features & QStyleOptionButton::Flat)) {
                drawBezel(*button, painter, widget);
                return;
            }
        }
        if (element == CE_PushButtonLabel) {
            const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
            // Buttons with an icon keep Fusion's label with their own ButtonText; only text
            // buttons take titleColor.
            if (button && !(button->features & QStyleOptionButton::Flat) && button->icon.isNull()) {
                QStyleOptionButton copy = *button;
                copy.palette.setColor(QPalette::ButtonText, titleColor(*button, widget));
                QProxyStyle::drawControl(element, &copy, painter, widget);
                return;
            }
        }
        if (element == CE_MenuItem) {
            // A menu item that can be ticked shows its tick only while ticked, nothing when not.
            const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
            if (item && item->checkType != QStyleOptionMenuItem::NotCheckable && !item->checked) {
                QStyleOptionMenuItem copy = *item;
                // Drawn as not checkable, so Fusion paints no empty check box for an unticked
                // item.
                copy.checkType = QStyleOptionMenuItem::NotCheckable;
                QProxyStyle::drawControl(element, &copy, painter, widget);
                return;
            }
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_PanelLineEdit) {
            const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
            if (frame && frame->lineWidth > 0) {
                // A rounded white field with a hairline, the accent ring while it has the focus.
                painter->save();
                painter->setRenderHint(QPainter::Antialiasing);
                // Half-pixel inset so the 1-pixel hairline falls on pixel centres and stays sharp
                // under antialiasing.
                const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
                painter->setBrush(option->palette.color(QPalette::Base));
                const bool focused = option->state & State_HasFocus;
                painter->setPen(
                    QPen(focused ? option->palette.color(QPalette::Highlight) : ink(option->palette, 0.18),
                         focused ? 1.5 : 1.0));
                painter->drawRoundedRect(box, 6, 6);
                painter->restore();
                return;
            }
        }
        if (element == PE_FrameFocusRect && qobject_cast<const QPushButton*>(widget))
            return; // buttons show no focus rectangle
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option);
        // Vertical sliders and sliders with ticks go to Fusion unchanged.
        if (control == CC_Slider && slider && slider->orientation == Qt::Horizontal &&
            slider->tickPosition == QSlider::NoTicks) {
            drawSlider(*slider, painter, widget);
            return;
        }
        QProxyStyle::drawComplexControl(control, option, painter, widget);
    }

    void polish(QWidget* widget) override {
        QProxyStyle::polish(widget);
        // Hover tracking makes buttons repaint as the mouse enters and leaves them.
        if (qobject_cast<QPushButton*>(widget))
            widget->setAttribute(Qt::WA_Hover, true);
    }

private:
    // Inline buttons fill their whole rectangle. Example: a 100×32 frame gives a 88×22 bezel at
    // (6, 5); an 100×18 frame gives 88×18 at (6, 0); a frame narrower than 12 gives width 0.
    static QRect bezelRect(const QRect& rect, const QWidget* widget) {
        if (isInline(widget))
            return rect;
        // Centred in the frame; a frame lower than the bezel gives it all its height.
        const int height = std::min(bezelHeight, rect.height());
        const int width = std::max(0, rect.width() - 2 * frameInsetX);
        return {rect.x() + frameInsetX, rect.y() + (rect.height() - height) / 2, width, height};
    }

    // A thin rounded track, filled in the accent up to a round white knob.
    void drawSlider(const QStyleOptionSlider& slider, QPainter* painter, const QWidget* widget) const {
        // Groove and handle come from Fusion's geometry, so only the drawing changes and clicks
        // and dragging still match the knob.
        const QRect groove = subControlRect(CC_Slider, &slider, SC_SliderGroove, widget);
        const QRect handle = subControlRect(CC_Slider, &slider, SC_SliderHandle, widget);
        const bool enabled = slider.state & State_Enabled;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Half a pixel down from the groove's centre row, so the 4-pixel track and the knob share
        // one vertical centre.
        const double middle = groove.center().y() + 0.5;
        const QRectF track(groove.left() + 1, middle - 2, groove.width() - 2, 4);
        painter->setPen(Qt::NoPen);
        painter->setBrush(ink(slider.palette, 0.12));
        painter->drawRoundedRect(track, 2, 2);
        QRectF filled = track;
        // Clamped so the filled part never runs past either end of the track, whatever the
        // handle's position.
        filled.setRight(std::clamp<double>(handle.center().x(), track.left(), track.right()));
        painter->setBrush(enabled ? slider.palette.color(QPalette::Active, QPalette::Highlight)
                                  : ink(slider.palette, 0.25));
        painter->drawRoundedRect(filled, 2, 2);
        // The knob is at most 15 across, smaller when the handle rectangle is smaller.
        const double diameter = std::min({double(handle.width()), double(handle.height()), 16.0}) - 1;
        const QRectF knob(handle.center().x() + 0.5 - diameter / 2, middle - diameter / 2, diameter,
                          diameter);
        // A faint copy half a pixel lower, drawn first, serves as the knob's shadow.
        painter->setBrush(labelColor(0.1));
        painter->drawEllipse(knob.translated(0, 0.5));
        painter->setBrush(slider.state & State_Sunken ? QColor(240, 240, 240) : QColor(255, 255, 255));
        painter->setPen(QPen(labelColor(0.2), 1));
        painter->drawEllipse(knob);
        painter->restore();
    }

    static bool isDefault(const QStyleOptionButton& button) {
        return button.features & QStyleOptionButton::DefaultButton;
    }

    static QColor titleColor(const QStyleOptionButton& button, const QWidget* widget) {
        // Checked before the default case, so a disabled default button gets dim text; drawBezel
        // likewise gives it the plain face instead of the accent.
        if (!(button.state & State_Enabled))
            return ink(button.palette, 0.25);
        if (isDefault(button) && !isInline(widget))
            return Qt::white;
        return button.palette.color(QPalette::Active, QPalette::ButtonText);
    }

    static void drawBezel(const QStyleOptionButton& button, QPainter* painter, const QWidget* widget) {
        // A checked toggle button (State_On) is drawn pressed as well as one held down.
        const bool pressed = button.state & (State_Sunken | State_On);
        const bool enabled = button.state & State_Enabled;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (isInline(widget)) {
            const QRectF box = QRectF(button.rect).adjusted(0.5, 0.5, -0.5, -0.5);
            painter->setPen(Qt::NoPen);
            painter->setBrush(ink(button.palette, pressed ? 0.16 : 0.08));
            // A corner radius of half the height rounds the ends into a pill.
            painter->drawRoundedRect(box, box.height() / 2, box.height() / 2);
            painter->restore();
            return;
        }
        const QRectF box = QRectF(bezelRect(button.rect, widget)).adjusted(0.5, 0.5, -0.5, -0.5);
        if (isDefault(button) && enabled) {
            painter->setPen(Qt::NoPen);
            // The default button darkens to a deeper blue while pressed, with no hairline or
            // shadow.
            painter->setBrush(pressed ? QColor(0, 98, 204) : accentColor());
            painter->drawRoundedRect(box, 5, 5);
        } else {
            // A faint shadow under a bezel of the button colour with a hairline.
            const QColor face = button.palette.color(QPalette::Active, QPalette::Button);
            painter->setPen(Qt::NoPen);
            painter->setBrush(ink(button.palette, 0.06));
            painter->drawRoundedRect(box.translated(0, 0.5), 5, 5);
            // Pressed plain bezels take the face colour darkened to 113%.
            painter->setBrush(pressed ? face.darker(113) : face);
            painter->setPen(QPen(ink(button.palette, 0.18), 1));
            painter->drawRoundedRect(box, 5, 5);
        }
        painter->restore();
    }
};

// Text roles use 85% black, and their disabled forms 25%, so text picks up the window colour
// beneath it.
QPalette lightPalette() {
    QPalette palette;
    const QColor text = labelColor();
    palette.setColor(QPalette::Window, QColor(236, 236, 236));
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, QColor(245, 245, 245));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, Qt::white);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, accentColor());
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0, 104, 218));
    palette.setColor(QPalette::PlaceholderText, labelColor(0.25));
    palette.setColor(QPalette::ToolTipBase, QColor(255, 255, 255));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Light, Qt::white);
    palette.setColor(QPalette::Midlight, QColor(227, 227, 227));
    palette.setColor(QPalette::Mid, QColor(200, 200, 200));
    palette.setColor(QPalette::Dark, QColor(160, 160, 160));
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0, 60));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, labelColor(0.25));
    return palette;
}

} // namespace

namespace AppStyle {

// Only the listed roles change; Light, Midlight, Mid, Dark, Shadow, BrightText and HighlightedText
// keep their light values.
QPalette darkPalette() {
    QPalette palette = lightPalette();
    const QColor text = QColor::fromRgbF(1, 1, 1, 0.85f);
    palette.setColor(QPalette::Window, QColor(0x32, 0x32, 0x32));
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    palette.setColor(QPalette::AlternateBase, QColor(0x2a, 0x2a, 0x2a));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x5a, 0x5a, 0x5a));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::Link, QColor(65, 156, 255));
    palette.setColor(QPalette::PlaceholderText, QColor::fromRgbF(1, 1, 1, 0.25f));
    palette.setColor(QPalette::ToolTipBase, QColor(0x2a, 0x2a, 0x2a));
    palette.setColor(QPalette::ToolTipText, text);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, QColor::fromRgbF(1, 1, 1, 0.25f));
    return palette;
}

// Without a QApplication (a core or GUI-only application) there are no widgets to style, so
// nothing is installed.
void install() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    QApplication::setStyle(new OrvalinStyle);
    QApplication::setPalette(lightPalette());
    QApplication::setFont(font(fontPixelSize));
}

// Tried in this order for each character, so the later families only fill in what the earlier
// lack.
QStringList families() {
    return {latinFamily, fontFamily, fallbackFamily};
}

QFont font(double pixelSize, QFont::Weight weight) {
    QFont font;
    font.setFamilies(families());
    // Rounded to whole pixels and at least 1: 12.6 gives 13, 0.4 gives 1.
    font.setPixelSize(std::max(1, int(std::lround(pixelSize))));
    font.setWeight(weight);
    return font;
}

QFont digitsFont(double pixelSize, QFont::Weight weight) {
    QFont digits = font(pixelSize, weight);
    // The same font with fontFamily moved ahead of latinFamily, so digits come from fontFamily.
    digits.setFamilies({fontFamily, latinFamily, fallbackFamily});
    return digits;
}

// A null button is ignored. The property changes the size hint, so the geometry is invalidated and
// the button resized to it at once.
void setInline(QPushButton* button) {
    if (!button)
        return;
    button->setProperty(bezelProperty, QStringLiteral("inline"));
    button->updateGeometry();
    button->adjustSize();
}

void setDefault(QPushButton* button) {
    // takesReturn() makes a second call a no-op, so no duplicate shortcuts are added.
    if (!button || takesReturn(button))
        return;
    button->setAutoDefault(false); // a focused other button must not take Return for itself
    button->setDefault(true);
    // Shortcuts of their own rather than the button's shortcut, which every change of its title replaces
    // with the title's mnemonic. Owned by the button, they are live only while it is shown and enabled in
    // the active window, so two default buttons at one place, one hidden, never compete.
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        // Parented to the button, each shortcut goes away with it, and a press of the key clicks
        // the button.
        auto* shortcut = new QShortcut(QKeySequence(key), button);
        QObject::connect(shortcut, &QShortcut::activated, button, &QAbstractButton::click);
    }
}

// True only for a default button carrying an enabled direct-child Return shortcut, as setDefault()
// adds; a button made default by QPushButton::setDefault alone gives false.
bool takesReturn(const QPushButton* button) {
    if (!button || !button->isDefault())
        return false;
    // Direct children only, so shortcuts belonging to widgets inside the button are not counted.
    const auto shortcuts = button->findChildren<QShortcut*>(Qt::FindDirectChildrenOnly);
    return std::any_of(shortcuts.begin(), shortcuts.end(), [](const QShortcut* shortcut) {
        return shortcut->isEnabled() && shortcut->key() == QKeySequence(Qt::Key_Return);
    });
}

} // namespace AppStyle
