#pragma once
// The desktop's own folder chooser, through the file chooser portal on the session bus: OpenFile with its
// "directory" option, the answer coming as the Response of the request the call made. Where the portal is
// missing, too old to choose folders, refuses or does not take the call in time, the caller is told so and
// shows a chooser of its own.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class FolderChooserPortal : public QObject {
    Q_OBJECT
public:
    static inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString objectPath = QStringLiteral("/org/freedesktop/portal/desktop");
    static inline const QString interface = QStringLiteral("org.freedesktop.portal.FileChooser");
    // The "directory" option came with this version of the interface.
    static constexpr uint folderVersion = 3;
    // How long the portal may take to take a call; the chooser it then shows stays as long as the user likes.
    static inline int answerSeconds = 5;

    struct Outcome {
        enum class Kind { chosen, cancelled, unavailable };
        Kind kind = Kind::unavailable;
        QString folder; // chosen: the folder's path
        QString reason; // unavailable: why, for the log
    };

    explicit FolderChooserPortal(QObject* parent = nullptr);
    ~FolderChooserPortal() override;

    // Shows the desktop's chooser for a folder, over the window named by parentWindow ("x11:<hex id>",
    // empty for none), starting in startFolder. `done` is called once, on this thread. A new call makes an
    // earlier one's answer moot.
    void choose(const QString& parentWindow, const QString& title, const QString& acceptLabel,
                const QString& startFolder, std::function<void(const Outcome&)> done);
    bool busy() const { return static_cast<bool>(pending_); }

private slots:
    void response(uint code, const QVariantMap& results, const QDBusMessage& message);

private:
    void ask(const QString& parentWindow, const QString& title, const QString& acceptLabel,
             const QString& startFolder, int round);
    void finish(int round, const Outcome& outcome);
    void listen(const QString& path, bool on);

    QDBusConnection bus_;
    int round_ = 0;
    int tokens_ = 0;
    QStringList listening_;
    std::function<void(const Outcome&)> pending_;
};
