// One update check and what follows it: the update or notice window, an alert, the installation, or, in a
// headless run, an exit status.

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/Alert.h"
#include "platform/BundleInfo.h"
#include "platform/Dispatch.h"
#include "update/NoticeWindow.h"
#include "update/UpdateInstall.h"
#include "update/UpdateWindow.h"
#include "update/Updater.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace Updater {

namespace {

// Held until replaced, never destroyed at process exit (the application object, which their widgets need,
// is gone by then).
UpdateWindow* updateWindowHolder = nullptr;
NoticeWindow* noticeWindowHolder = nullptr;
// The offer that came while offerHeld said to wait; a later offer replaces it.
std::function<void()> waitingOffer;

// Runs show now, or keeps it until offerFreed when the application holds offers back.
void offer(std::function<void()> show) {
    if (offerHeld && offerHeld()) {
        if (!waitingOffer)
            log(QStringLiteral("update: waits until the first-run window is closed"));
        waitingOffer = std::move(show);
        return;
    }
    show();
}

void defaultTerminate() {
    // exit, not quit: as at any termination, windows are not closed as if by the user.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

// Whether an update archive may come from the address; a refusal is logged with the address.
bool archiveAddressOk(const QUrl& address) {
    if (archiveAllowed(address))
        return true;
    log(QStringLiteral("update: archive address refused, neither https nor the test feed's own: ") +
        address.toString());
    return false;
}

void fail(const QString& reason, const std::function<void()>& onFail) {
    log(QStringLiteral("update install failed: ") + reason);
    if (headless)
        finish(2);
    Dispatch::onMain([onFail] {
        info(installFailedText());
        if (openPage)
            openPage(QUrl(page));
        else
            QDesktopServices::openUrl(QUrl(page));
        if (onFail)
            onFail();
    });
}

} // namespace

QString fetchFailedText() {
    static const QString text = T("업데이트 정보를 가져오지 못했어요. 잠시 뒤 다시 해 주세요.",
                                  "Couldn’t check for updates. Please try again later.");
    return text;
}

QString installFailedText() {
    return T("업데이트를 끝내지 못했어요. 내려받기 페이지를 열게요.",
             "Couldn’t finish the update. Opening the download page.");
}

QString upToDateText(const QString& version) {
    return T("지금 쓰시는 " + version + "이 최신 버전이에요.", "You’re up to date (" + version + ").");
}

UpdateWindow* updateWindow() {
    return updateWindowHolder;
}

NoticeWindow* noticeWindow() {
    return noticeWindowHolder;
}

void info(const QString& text) {
    if (headless) {
        log(QStringLiteral("update (headless, no alert): ") + text);
        return;
    }
    if (showAlert) {
        showAlert(text);
        return;
    }
    const std::unique_ptr<QMessageBox> alert(Alert::make(text));
    alert->addButton(T("확인", "OK"), QMessageBox::AcceptRole);
    alert->raise();
    alert->activateWindow();
    alert->exec();
}

void finish(int status) {
    drainLog();
    std::fflush(nullptr);
    // Straight out: the caller may be a network thread while the GUI thread runs.
    ::_exit(status);
}

void check(bool manual) {
    const auto address = feed();
    if (!address) {
        log(QStringLiteral("update: no feed (demo without ORVALIN_UPDATE_URL)"));
        if (headless)
            finish(1);
        return;
    }
    HttpRequest request;
    request.url = *address;
    request.timeout = 15;
    request.userAgent = QStringLiteral("Orvalin/") + current();
    request.maxBytes = maxFeedBytes;
    send(request, [manual](HttpReply reply) {
        std::optional<Feed> fetched;
        if (reply.isHttp && !reply.error && reply.status == 200 && reply.body)
            fetched = decodeFeed(*reply.body);
        if (fetched && !(fetched->mac || (!manual && fetched->notice)))
            fetched.reset();
        if (fetched) {
            QString line = QStringLiteral("update check remote=") +
                           (fetched->mac ? fetched->mac->version : "-") + " local=" + current();
            if (fetched->notice)
                line += " notice=" + fetched->notice->id;
            log(line);
            Dispatch::onMain([feed = *fetched, manual] { handle(feed, manual); });
            return;
        }
        const int code = reply.isHttp ? reply.status : 0;
        log(QStringLiteral("update check failed code=") + QString::number(code) +
            " err=" + reply.error.value_or(QStringLiteral("-")));
        if (manual) {
            if (headless)
                info(fetchFailedText());
            else
                Dispatch::onMain([] { info(fetchFailedText()); });
        }
        if (headless)
            finish(1);
    });
}

void handle(const Feed& feed, bool manual) {
    const Plan planned = plan(feed, current(), manual || autoInstall, skippedVersion(), seenNotices(),
                              localDayKey(QDateTime::currentDateTime()));
    switch (planned.kind) {
    case Plan::Kind::update: {
        const Entry& entry = *planned.entry;
        const QUrl address(entry.url);
        if (autoInstall && address.isValid()) {
            install(entry, address, {});
            return;
        }
        if (headless) {
            log(QStringLiteral("update (headless, no window): ") + entry.version +
                " is available, not installing");
            finish(0);
        }
        offer([entry] { presentUpdate(entry); });
        return;
    }
    case Plan::Kind::notice: {
        // Seen before shown: quitting with the window open never brings it back. A notice that waits for
        // the first-run window is not seen yet.
        offer([notice = *planned.notice] {
            markNoticeSeen(notice.id);
            log(QStringLiteral("notice ") + notice.id + " shown");
            presentNotice(notice);
        });
        return;
    }
    case Plan::Kind::nothing:
        if (feed.mac) {
            const auto skipped = skippedVersion();
            if (newer(feed.mac->version, current()) && skipped && *skipped == feed.mac->version)
                log(QStringLiteral("update ") + feed.mac->version + " was skipped by the user (auto check)");
            if (manual)
                info(upToDateText(current()));
        } else if (manual) {
            info(fetchFailedText());
        }
        if (headless)
            finish(feed.mac ? 0 : 1);
        return;
    }
}

void offerFreed() {
    if (!waitingOffer || (offerHeld && offerHeld()))
        return;
    const std::function<void()> show = std::move(waitingOffer);
    waitingOffer = nullptr;
    show();
}

void presentUpdate(const Entry& entry) {
    if (updateWindowHolder && updateWindowHolder->window && updateWindowHolder->window->isVisible()) {
        updateWindowHolder->show();
        return;
    }
    loadImage(allowedURL(entry.image), 5, {}, [entry](std::optional<QImage> image) {
        auto* made = new UpdateWindow(entry, current(), image, allowedURL(entry.link));
        QPointer<UpdateWindow> weak(made);
        made->onInstall = [entry, weak] {
            setSkippedVersion(std::nullopt);
            log(QStringLiteral("update window: install ") + entry.version);
            const QUrl address(entry.url);
            if (!address.isValid()) {
                if (weak)
                    weak->setBusy(false);
                return;
            }
            install(entry, address, [weak] {
                if (weak)
                    weak->setBusy(false);
            });
        };
        made->onSkip = [entry] {
            setSkippedVersion(entry.version);
            log(QStringLiteral("update window: skip ") + entry.version);
        };
        made->onLater = [entry] { log(QStringLiteral("update window: later ") + entry.version); };
        // The earlier window goes once nothing of it is on the stack any more.
        if (updateWindowHolder)
            updateWindowHolder->deleteLater();
        updateWindowHolder = made;
        // The first-run window may have opened while the picture loaded.
        offer([weak] {
            if (weak)
                weak->show();
        });
    });
}

void presentNotice(const Notice& notice) {
    loadImage(allowedURL(notice.image), 5, {}, [notice](std::optional<QImage> image) {
        auto* made = new NoticeWindow(notice, image, allowedURL(notice.link));
        if (noticeWindowHolder)
            noticeWindowHolder->deleteLater();
        noticeWindowHolder = made;
        offer([weak = QPointer<NoticeWindow>(made)] {
            if (weak)
                weak->show();
        });
    });
}

std::optional<QImage> imageFromData(const std::optional<QByteArray>& data) {
    if (!data || data->isEmpty() || data->size() > maxImageBytes)
        return std::nullopt;
    QImage image = QImage::fromData(*data);
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return std::nullopt;
    return image;
}

void loadImage(const std::optional<QUrl>& address, double timeout, const ImageFetch& fetch,
               std::function<void(std::optional<QImage>)> completion) {
    if (!address) {
        completion(std::nullopt);
        return;
    }
    // Read and written on the GUI thread only: the time limit and the result both hop there.
    auto done = std::make_shared<bool>(false);
    auto finishWith = [done, completion](std::optional<QImage> image, QString reason) {
        Dispatch::onMain([done, completion, image = std::move(image), reason] {
            if (*done)
                return;
            *done = true;
            if (!image)
                log(QStringLiteral("update image: ") + reason + ", showing the window without it");
            completion(image);
        });
    };
    Dispatch::onMainAfter(timeout, [finishWith, timeout] {
        finishWith(std::nullopt, QStringLiteral("timed out after ") + QString::number(qint64(timeout)) + "s");
    });
    auto onData = [finishWith](std::optional<QByteArray> data) {
        auto image = imageFromData(data);
        finishWith(image, QStringLiteral("not loaded"));
    };
    if (fetch) {
        fetch(*address, onData);
        return;
    }
    HttpRequest request;
    request.url = *address;
    request.timeout = timeout;
    request.maxBytes = maxImageBytes;
    send(request, [onData](HttpReply reply) {
        std::optional<QByteArray> data;
        if (reply.isHttp && reply.status == 200 && reply.body &&
            allowedURL(reply.finalUrl.toString(QUrl::FullyEncoded)))
            data = reply.body;
        // Decoding a large picture is no work for the GUI thread.
        Dispatch::inBackground([onData, data] { onData(data); });
    });
}

void install(const Entry& entry, const QUrl& address, std::function<void()> onFail) {
    if (!archiveAddressOk(address)) {
        fail(QStringLiteral("download"), onFail);
        return;
    }
    HttpRequest request;
    request.url = address;
    // Long archives on slow lines: only a stalled transfer ends early.
    request.timeout = 3600;
    request.idleTimeout = 60;
    request.ignoreCache = false;
    request.userAgent = QStringLiteral("Orvalin/") + current();
    // Straight to disk and bounded: the archive is never held whole in memory.
    request.maxBytes = maxArchiveBytes;
    request.downloadTo = UpdateInstall::downloadPath();
    // Every address the download is sent on to meets the same rule, before it is asked for anything.
    request.allowRedirect = [](const QUrl& to) { return archiveAddressOk(to); };
    const UpdateInstall::Target target = UpdateInstall::running();
    send(request, [entry, onFail, target, download = request.downloadTo](HttpReply reply) {
        // The final address as well, whatever carried the request, as for pictures.
        if (!reply.isHttp || reply.error || reply.status != 200 || !reply.body ||
            !archiveAddressOk(reply.finalUrl)) {
            QFile::remove(download);
            fail(QStringLiteral("download"), onFail);
            return;
        }
        // Hashing, unpacking and the checks wait on disk and a child: never on the GUI thread.
        Dispatch::inBackground([entry, onFail, target, download] {
            if (auto reason = UpdateInstall::installArchive(entry, download, target)) {
                fail(*reason, onFail);
                return;
            }
            if (headless)
                finish(0);
            Dispatch::onMain([] {
                if (terminateApp)
                    terminateApp();
                else
                    defaultTerminate();
            });
        });
    });
}

bool copyRunning(const QString& location) {
    const QString wanted = QFileInfo(location).canonicalFilePath();
    const QString self = QString::number(QCoreApplication::applicationPid());
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool numeric = false;
        pid.toLongLong(&numeric);
        if (!numeric || pid == self)
            continue;
        QString exe = QFileInfo(QStringLiteral("/proc/") + pid + "/exe").symLinkTarget();
        if (exe.isEmpty())
            continue;
        const BundleInfo bundle = BundleInfo::forExecutable(exe);
        if (!bundle.inAppFolder ||
            bundle.identifier().value_or(QString::fromUtf8(productBundleID)) != bundleID())
            continue;
        if (QFileInfo(bundle.bundlePath).canonicalFilePath() == wanted)
            return true;
    }
    return false;
}

void runHeadless(bool install, const std::optional<QString>& relaunchProbe) {
    headless = true;
    autoInstall = install;
    relaunchProbeLog = relaunchProbe;
    const QString location = QDir::cleanPath(BundleInfo::main().bundlePath);
    if (copyRunning(location)) {
        log(QStringLiteral("update-now: this copy is running (") + location + "); quit it first");
        finish(3);
    }
    log(QStringLiteral("update-now: headless ") + (install ? "install" : "check only") + " " + current() +
        " at " + location);
    Dispatch::onMainAfter(headlessLimit, [] {
        log(QStringLiteral("update-now: gave up after 10 min"));
        finish(4);
    });
    check(!install);
    finish(QCoreApplication::exec());
}

} // namespace Updater
