// The mail subsystem's actions, reached through the delegate's hooks.

#include "shell/AppDelegate.h"

#include "mail/ImmediateEmail.h"
#include "mail/MailActions.h"
#include "mail/MailRepair.h"
#include "mail/Mailer.h"

// Makes one MailActions, a child of the delegate, and connects it both ways: its hooks call back
// into the delegate, and the delegate's services forward to it.
void AppDelegate::wireMail() {
    auto* mail = new MailActions(digestInFlight, this);
    mail->setObjectName(QStringLiteral("mailActions"));
    // Guards the hooks against a deleted delegate: the syncs then run the completion at once so
    // the caller goes on, fillMenu does nothing, and now falls back to the current UTC time.
    QPointer<AppDelegate> self(this);
    // The syncs are looked up when a summary starts: their subsystems fill these hooks themselves.
    mail->notesSync = [self](const QString& reason, std::function<void()> completion) {
        if (self && self->services.notesSyncIfEnabled)
            self->services.notesSyncIfEnabled(reason, std::move(completion));
        else
            completion();
    };
    mail->stickiesSync = [self](const QString& reason, std::function<void()> completion) {
        if (self && self->services.stickiesSyncNow)
            self->services.stickiesSyncNow(reason, std::move(completion));
        else
            completion();
    };
    mail->fillMenu = [self] {
        if (self)
            self->fillMenu();
    };
    mail->now = [self] { return self ? self->now() : QDateTime::currentDateTimeUtc(); };

    // These capture mail directly; it is a child of the delegate whose services hold them.
    services.checkDigestDue = [mail] { mail->checkDigestDue(); };
    services.retryMailIfDue = [mail](const QString& reason) { mail->retryMailIfDue(reason); };
    services.sendDigestNow = [mail] { mail->sendDigestNow(); };
    services.toggleImmediateEmail = [mail] { mail->toggleImmediateEmail(); };
    // This one and the repair and notify services call static functions and never reach mail.
    services.immediateEmailIsOn = [] { return ImmediateEmail::isOn(); };
    services.emailImmediate = [mail](const Item& memo) { mail->emailImmediate(memo); };
    services.requeueFailedDigests = [] { MailRepair::requeueFailedDigests(); };
    services.startNetworkWatch = [mail](std::function<void()> onBack) {
        mail->startNetworkWatch(std::move(onBack));
    };
    services.showDigestTimeWindow = [mail] { mail->showSettings(); };
    services.notify = [](const QString& body) { Mailer::notify(QStringLiteral("Orvalin"), body); };
}
