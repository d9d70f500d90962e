#pragma once
// The self-updater: the version feed, the rules that decide what one check leads to, the two remembered
// choices, the check and its presentation, the verified download and swap, and the headless runs.

#include "foundation/Settings.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class NoticeWindow;
class PrefsStore;
class UpdateWindow;

namespace Updater {

// One release offered to this application (the feed's "mac" object).
struct Entry {
    QString version;
    QString url;
    QString sha256;
    std::optional<QString> notes;
    std::optional<QString> link;
    std::optional<QString> image;
    bool operator==(const Entry&) const = default;
};

// A short announcement, shown at most once per identifier.
struct Notice {
    QString id;
    QString title;
    QString text;
    std::optional<QString> link;
    std::optional<QString> image;
    std::optional<QString> until; // last day shown, "yyyy-MM-dd" in the machine's zone
    bool operator==(const Notice&) const = default;
};

struct Feed {
    std::optional<Entry> mac;
    std::optional<Notice> notice;
    bool operator==(const Feed&) const = default;
};

// What one check leads to: an update offer, a notice, or nothing.
struct Plan {
    enum class Kind { update, notice, nothing };
    Kind kind = Kind::nothing;
    std::optional<Entry> entry;
    std::optional<Notice> notice;

    static Plan makeUpdate(Entry e) { return {Kind::update, std::move(e), std::nullopt}; }
    static Plan makeNotice(Notice n) { return {Kind::notice, std::nullopt, std::move(n)}; }
    static Plan nothing() { return {}; }
    bool operator==(const Plan&) const = default;
};

using Environment = QHash<QString, QString>;

// Strict decoding: required keys must be texts, optional ones texts or null; other keys are ignored.
std::optional<Entry> decodeEntry(const QJsonValue& value);
std::optional<Notice> decodeNotice(const QJsonValue& value);
// A malformed "notice" only disappears; a malformed "mac" or a body that is no JSON object fails.
std::optional<Feed> decodeFeed(const QByteArray& body);

// The maker's update host and the addresses on it.
inline const QString trustedHost = QStringLiteral("updates.orvalin.app");
inline const QString defaultFeed =
    QStringLiteral("https://updates.orvalin.app/rivezadivud/orvalin/version.json");
inline const QString page = QStringLiteral("https://updates.orvalin.app/rivezadivud/orvalin");
inline const QString feedEnvKey = QStringLiteral("ORVALIN_UPDATE_URL");
inline const QString skippedKey = QStringLiteral("skippedVersion");
inline const QString seenNoticesKey = QStringLiteral("seenNoticeIds");

// Where the skipped version and the seen notices live: the user defaults unless replaced (nullptr restores).
PrefsStore& defaults();
void setDefaults(std::shared_ptr<PrefsStore> store);
// The store installed in place of the user defaults, or nullptr when none is.
std::shared_ptr<PrefsStore> installedDefaults();

inline const Environment& processEnv() {
    return ::env();
}
// The override when it is set and an address, else the default feed (none in the demo edition).
std::optional<QUrl> feedURL(const Environment& environment = processEnv(), bool demo = isDemo());
// The feed address for the process environment and the running edition.
std::optional<QUrl> feed();
bool autoCheckEnabled(const Environment& environment = processEnv(), bool demo = isDemo());
// "Orvalin Demo.app" for the demo edition's identifier, else "Orvalin.app".
QString appName(const std::optional<QString>& bundleId = bundleID());
// A feed link or picture address that may be opened or fetched: https on the trusted host, or the scheme and
// host of the feed override.
std::optional<QUrl> allowedURL(const std::optional<QString>& address, const Environment& env = processEnv());
// Whether an update archive may be downloaded from the address: https, or the feed override's scheme and
// host.
bool archiveAllowed(const QUrl& address, const Environment& env = processEnv());

bool newer(const QString& a, const QString& than);
Plan plan(const Feed& feed, const QString& current, bool manual, const std::optional<QString>& skipped,
          const QSet<QString>& seen, const QString& today);
bool noticeShowable(const Notice& notice, const QSet<QString>& seen, const QString& today);
bool isDayKey(const QString& text);

std::optional<QString> skippedVersion();
void setSkippedVersion(const std::optional<QString>& version);
QSet<QString> seenNotices();
void markNoticeSeen(const QString& id);

// 64 lower-case hexadecimal digits.
QString sha256Hex(const QByteArray& data);

// Run state shared by the windowed and the headless runs; set once by runHeadless.
inline bool autoInstall = false;
inline bool headless = false;
inline std::optional<QString> relaunchProbeLog;
// The running version.
inline const QString& current() {
    return appVersion();
}

// Shows the text in a modal alert, or logs it in a headless run.
void info(const QString& text);
// Writes out the queued log lines and ends the process with the status.
[[noreturn]] void finish(int status);

// One GET as the updater sends it, and what came back.
struct HttpRequest {
    QUrl url;
    double timeout = 15;     // seconds from start to end
    double idleTimeout = 0;  // seconds without traffic; 0: none
    bool ignoreCache = true; // always from the network
    QString userAgent;       // empty: the client's own
    qint64 maxBytes = -1;    // a body growing past this ends the transfer: no body
    QString downloadTo;      // when set, the body goes to this file instead (the reply then has no body)
    // When set, a redirect is followed only to an address this accepts; any other ends the transfer.
    std::function<bool(const QUrl&)> allowRedirect;
};
struct HttpReply {
    bool isHttp = false;            // an HTTP response arrived
    int status = 0;                 // its status code
    std::optional<QByteArray> body; // absent on a transport error or a body over the cap; empty when the body
                                    // went to a file
    std::optional<QString> error;   // the transport error's description
    QUrl finalUrl;                  // after redirects
};
using HttpSend = std::function<void(const HttpRequest&, std::function<void(HttpReply)>)>;
// Sends one request over the shared HTTPS client; the completion runs later on the GUI thread.
extern HttpSend send;

// The largest version feed read; a longer one is a failed check.
inline qint64 maxFeedBytes = 1000000;
// The largest update archive downloaded: far more than an app folder needs.
inline qint64 maxArchiveBytes = 500000000;

// Starts one asynchronous check.
void check(bool manual);
// Acts on a fetched feed (GUI thread).
void handle(const Feed& feed, bool manual);
void presentUpdate(const Entry& entry);
void presentNotice(const Notice& notice);
// Whether an update or notice window must wait before it shows (the first-run window is open and must not be
// covered); set by the application. The latest offer waits, and is shown by offerFreed.
inline std::function<bool()> offerHeld;
// Shows the offer that waited, if any, once nothing holds it any more.
void offerFreed();
// The last update and notice windows made; they stay alive until replaced.
UpdateWindow* updateWindow();
NoticeWindow* noticeWindow();
// The texts of a failed check, of a check that found nothing newer and of an installation that failed.
QString fetchFailedText();
QString upToDateText(const QString& version);
QString installFailedText();

using ImageFetch = std::function<void(const QUrl&, std::function<void(std::optional<QByteArray>)>)>;
// Largest picture accepted, in bytes.
inline qint64 maxImageBytes = 8000000;
// Calls completion exactly once: at once without an address, otherwise on the GUI thread with the picture
// or, on failure or after the time limit, without one.
void loadImage(const std::optional<QUrl>& address, double timeout, const ImageFetch& fetch,
               std::function<void(std::optional<QImage>)> completion);
// The picture from bytes: none when over the size cap, empty or not a picture of positive size.
std::optional<QImage> imageFromData(const std::optional<QByteArray>& data);

// Downloads, verifies and unpacks the release, then starts the swap script; onFail runs on the GUI thread
// after a failure was reported.
void install(const Entry& entry, const QUrl& address, std::function<void()> onFail = {});

// Seconds a headless run may take before it gives up.
inline double headlessLimit = 600;
// Whether another process runs the app folder at location (same identifier, same folder).
bool copyRunning(const QString& location);
// Never returns: the process ends through finish.
[[noreturn]] void runHeadless(bool install, const std::optional<QString>& relaunchProbe);

// How the running application is asked to end after the swap script started; replaceable by tests.
inline std::function<void()> terminateApp;
// Shows an alert and returns once it was dismissed; a modal message box unless replaced by tests.
inline std::function<void(const QString&)> showAlert;
// How a web page is opened; replaceable by tests.
inline std::function<void(const QUrl&)> openPage;

} // namespace Updater
