#include "mail/MailActions.h"

#include "foundation/Config.h"
#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "mail/Digest.h"
#include "mail/DigestRun.h"
#include "mail/DigestTimeWindow.h"
#include "mail/ImmediateEmail.h"
#include "mail/ImmediateMailQueue.h"
#include "mail/MailRender.h"
#include "mail/MailRetry.h"
#include "mail/Mailer.h"
#include "mail/NetworkWatch.h"
#include "platform/Dispatch.h"

#include <QPointer>

#include <memory>
#include <utility>

namespace {
bool mailOn() {
    return Features::mail(Config::load(), isDemo(), isDryRun());
}
} // namespace

MailActions::MailActions(bool& inFlight, QObject* parent)
    : QObject(parent), net(new NetworkWatch(this)), digestInFlight(inFlight) {}

void MailActions::checkDigestDue() {
    if (!mailOn())
        return;
    retryMailIfDue(QStringLiteral("1-min check"));
    const Store::State state = Store::loadState();
    // A failed summary is sent again only by its retry.
    if (state.digestPending)
        return;
    const auto last = state.lastDigestAt ? parseISO(*state.lastDigestAt) : std::nullopt;
    if (Digest::isDue(now(), last, Digest::hour(), Digest::minute())) {
        log(QStringLiteral("digest: due (last=") + state.lastDigestAt.value_or(QStringLiteral("never")) +
            ")");
        sendDigest(false);
    }
}

void MailActions::retryMailIfDue(const QString& reason) {
    if (isDemo() || !mailOn())
        return;
    const Store::State state = Store::loadState();
    if (state.digestPending && !digestInFlight &&
        MailRetry::due(*state.digestPending, now(), net->isSatisfied)) {
        log(QStringLiteral("digest: retrying the failed summary (") + reason + ", attempt " +
            QString::number(state.digestPending->attempts + 1) + ")");
        sendDigest(false);
    }
    if (state.immediatePending)
        retryImmediate();
}

void MailActions::retryImmediate() {
    // One retry at a time: a trigger that comes while one is under way is taken up once it is done, as it
    // would have been after it on this thread.
    if (retryingImmediate) {
        immediateAgain = true;
        return;
    }
    retryingImmediate = true;
    // The store is read and each due mail built (a thumbnail from its full picture) on the pool; the mails
    // are handed to the mailer here, in order. A quit meanwhile leaves the list as saved: what was not sent
    // is sent by a later retry.
    QPointer<MailActions> self(this);
    Dispatch::inBackground(
        [self, at = now(), networkOK = net->isSatisfied, enabled = ImmediateEmail::isOn()] {
            QList<ImmediateMailQueue::Retry> due;
            if (!Dispatch::stopRequested())
                due = ImmediateMailQueue::takeDue(at, networkOK, enabled);
            Dispatch::onMain([self, due = std::move(due)] {
                if (!self)
                    return;
                ImmediateMailQueue::sendDue(
                    due, [](const EmailMessage& message, std::function<void(const MailResult&)> done) {
                        Mailer::send(message, QStringLiteral("immediate"), std::move(done));
                    });
                self->retryingImmediate = false;
                if (std::exchange(self->immediateAgain, false))
                    self->retryImmediate();
            });
        });
}

void MailActions::waitFor(const Sync& sync, const QString& name, std::function<void()> next) {
    if (!sync) {
        next();
        return;
    }
    // Whichever comes first, the sync's completion or the time limit, goes on; the other is ignored.
    auto went = std::make_shared<bool>(false);
    Dispatch::onMainAfter(syncTimeLimit, [went, next, name, limit = syncTimeLimit] {
        if (*went)
            return;
        *went = true;
        log(QStringLiteral("digest: ") + name + " sync still running after " + QString::number(limit) +
            " s, going on without it");
        next();
    });
    // The flag is only touched on the main thread, wherever the sync finishes.
    sync(QStringLiteral("before summary"), [went, next] {
        Dispatch::onMain([went, next] {
            if (*went)
                return;
            *went = true;
            next();
        });
    });
}

void MailActions::sendDigest(bool manual) {
    if (!mailOn()) {
        log(QStringLiteral("digest: no mail address in config.json, skipped"));
        return;
    }
    if (digestInFlight) {
        log(QStringLiteral("digest: already in flight"));
        return;
    }
    digestInFlight = true;
    QPointer<MailActions> self(this);
    waitFor(notesSync, QStringLiteral("Notes"), [self, manual] {
        if (!self)
            return;
        self->waitFor(self->stickiesSync, QStringLiteral("Stickies"), [self, manual] {
            if (self)
                self->composeDigest(manual);
        });
    });
}

void MailActions::composeDigest(bool manual) {
    const QList<Item> items = Digest::wholeCandidates();
    if (items.isEmpty()) {
        digestInFlight = false;
        log(QStringLiteral("digest: nothing to send"));
        const QString stamp = isoString(now());
        Store::updateState([&](Store::State& state) {
            state.lastDigestAt = stamp;
            state.digestPending.reset();
        });
        if (manual)
            Mailer::notify(QStringLiteral("Orvalin"), TODO_COPY(QStringLiteral("아직 정리할 것이 없어요")));
        return;
    }
    DigestRun::Group group;
    if (isDemo())
        group = [](const QList<Item>&, DigestRun::GroupReply reply) {
            reply(Digest::Result{}, QStringLiteral("demo"));
        };
    else if (!(isDryRun() && !Config::load().anthropicApiKey))
        group = [](const QList<Item>& memos, DigestRun::GroupReply reply) {
            Digest::callClaude(memos, std::move(reply));
        };
    const auto send = [](const EmailMessage& message, std::function<void(const MailResult&)> done) {
        // A summary sent again after a failure writes over the copy the failure parked.
        const auto pending = Store::loadState().digestPending;
        Mailer::ParkInto park(pending ? pending->outboxFile : std::nullopt);
        Mailer::send(message, QStringLiteral("digest"), std::move(done));
    };
    QPointer<MailActions> self(this);
    const qsizetype count = items.size();
    DigestRun::start(items, now(), group, send, [self, count](const MailResult& result, bool grouped) {
        if (self)
            self->digestInFlight = false;
        log(QStringLiteral("digest: ") + (result.delivered ? "done" : "FAILED") + " via " +
            Mailer::toString(result.provider) + " items=" + QString::number(count) +
            " grouped=" + (grouped ? "true" : "false"));
    });
}

void MailActions::emailImmediate(const Item& memo) {
    if (!mailOn())
        return;
    if (!ImmediateEmail::isOn()) {
        log(QStringLiteral("item ") + memo.id +
            ": immediate email is off (menu); it stays in the daily summary");
        return;
    }
    // Its thumbnail is made from the full picture, on the pool. The mail is handed to the mailer also when
    // a quit has ended the event loop by then, so that the quit waits for its answer as for any mail out.
    Dispatch::inBackground([memo] {
        std::optional<EmailMessage> message = MailRender::immediateMessage(memo, true);
        Dispatch::deliverOnMain([id = memo.id, message = std::move(message)] {
            if (!message) {
                log(QStringLiteral("item ") + id + ": removed, immediate email skipped");
                return;
            }
            Mailer::send(*message, QStringLiteral("immediate"), [id](const MailResult& result) {
                ImmediateMailQueue::record(result, id, QDateTime::currentDateTimeUtc());
            });
        });
    });
}

void MailActions::toggleImmediateEmail() {
    ImmediateEmail::set(!ImmediateEmail::isOn());
    log(QStringLiteral("immediate email ") + (ImmediateEmail::isOn() ? "on" : "off"));
    if (fillMenu)
        fillMenu();
}

void MailActions::showSettings() {
    if (!settings)
        settings = new DigestTimeWindow(this);
    settings->show();
}

void MailActions::startNetworkWatch(std::function<void()> onBecameSatisfied) {
    net->onBecameSatisfied = std::move(onBecameSatisfied);
    net->start();
}
