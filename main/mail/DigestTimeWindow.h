#pragma once
// The small window in which the user picks the time of day of the daily summary e-mail. Every change of the
// picker is stored at once; the window is built on first show and only hidden when closed.

#include <QObject>

class QTimeEdit;
class QWidget;

class DigestTimeWindow : public QObject {
    Q_OBJECT
public:
    explicit DigestTimeWindow(QObject* parent = nullptr);
    ~DigestTimeWindow() override;

    QWidget* window = nullptr; // made on the first show
    QTimeEdit* picker;

    void show();
    // Builds the window once and sets the picker to the stored time, without showing anything.
    void prepare();
    // The picker's action: stores the time it shows.
    void changed();

private:
    bool loading = false;
};
