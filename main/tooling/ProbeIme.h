#pragma once
// The two input-method probes beside the card's: the detail window's inline editor while Korean text is
// composed, and a plain text view in a bare card panel while the application is not active.

#include "browser/DetailWindow.h"
#include "capture/CardController.h"
#include "capture/Editor.h"

#include <QObject>
#include <QPointer>

#include <optional>

class CardPanel;
class QTextEdit;

class IMEDetailProbe : public QObject {
    Q_OBJECT
public:
    void applicationDidFinishLaunching();

    DetailWindow d;
    std::optional<CardController::RunningApp> prev;
};

class OldProbe : public QObject {
    Q_OBJECT
public:
    ~OldProbe() override;
    void applicationDidFinishLaunching();

    QPointer<CardPanel> panel;
    QPointer<QTextEdit> tv;

private:
    void waitInactive();
    void settle();
    double waited = 0;
};
