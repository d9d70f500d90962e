// How the optional keys of the configuration switch the features: mail and Ask by key, the recipient, the
// delivery route, the features line of the log, the status menu's rows and the memo list's Ask row; with no
// keys at all, what the summary timer, the retry and the per-memo mail do, and Claude's refusal.

#include "browser/ArchiveWindow.h"
#include "foundation/Config.h"
#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "mail/ClaudeAPI.h"
#include "mail/Mailer.h"
#include "platform/Dispatch.h"
#include "platform/Http.h"
#include "selftest/Builders.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"
#include "shell/AppDelegate.h"
#include "update/Updater.h"

#include <QDir>
#include <QNetworkReply>

#include <atomic>
#include <memory>

namespace SelfTest::Stages {

namespace {

// A fake key, so the log-summary check can confirm that key text never appears in the summary
// line.
const QString dummyKey = QStringLiteral("probe-run-fake-tok");

// Only the three optional fields are set; every other field keeps its default value.
Config keysOnly(std::optional<QString> resend, std::optional<QString> anthropic, std::optional<QString> to) {
    Config config;
    config.resendApiKey = std::move(resend);
    config.anthropicApiKey = std::move(anthropic);
    config.mailTo = std::move(to);
    return config;
}

// A mail transport that counts each request and answers, later and from another thread, that the machine is
// offline.
Mailer::Transport countingOfflineTransport(std::shared_ptr<std::atomic<int>> counter) {
    // The counter goes up when a request is issued, before any reply exists, so it counts attempts
    // even if no completion is ever waited for; the shared_ptr keeps it alive in every copy of the
    // transport.
    return [counter](const Http::Request&, Http::Completion completion) {
        ++*counter;
        // The failure is delivered from a background thread, the way a real network reply would
        // arrive.
        Dispatch::inBackground([completion] {
            Http::Response response;
            // The desktop's "not connected" error: the network session is down.
            response.errorCode = int(QNetworkReply::NetworkSessionFailedError);
            response.failure = Http::failureText(response.errorCode, QString());
            completion(response);
        });
    };
}

// mid clamps to the list length, so a sidebar with one entry yields one kind.
QStringList firstTwo(const QList<SidebarEntry>& entries) {
    return kinds(entries.mid(0, 2));
}

// Features::mail and Features::ask are evaluated straight from a Config; the demo expectations
// come from passing true as the second argument.
void keyChecks(Run& run, const Config& keyed, const Config& empty) {
    run.check(QStringLiteral("열쇠 없음: 메일·물어보기 꺼짐"),
              !Features::mail(empty, false, false) && !Features::ask(empty, false));
    Config blankTo;
    // An address of spaces only must count as no address, so mail stays off.
    blankTo.mailTo = QStringLiteral("  ");
    Config blankKey;
    // A key that is present but empty must count as absent, so Ask stays off.
    blankKey.anthropicApiKey = QString();
    run.check(QStringLiteral("열쇠 없음: 빈 글자·공백만인 주소·열쇠도 없는 것"),
              !Features::mail(blankTo, false, false) && !Features::ask(blankKey, false));
    run.check(QStringLiteral("열쇠 있음: 메일·물어보기 켜짐"),
              Features::mail(keyed, false, false) && Features::ask(keyed, false));
    const Config claudeOnly = keysOnly(std::nullopt, dummyKey, std::nullopt);
    // toOnly borrows the address of the keyed configuration, so this case has an address only when
    // the run's configuration supplies one.
    const Config toOnly = keysOnly(std::nullopt, std::nullopt, keyed.mailTo);
    run.check(QStringLiteral("열쇠 하나씩: Claude 열쇠만 → 물어보기만 · 주소만 → 메일만"),
              Features::ask(claudeOnly, false) && !Features::mail(claudeOnly, false, false) &&
                  Features::mail(toOnly, false, false) && !Features::ask(toOnly, false));
    run.check(QStringLiteral("데모: 열쇠가 없어도 예전처럼 켜짐(메일은 outbox, 물어보기는 대본 답)"),
              Features::mail(empty, true, false) && Features::ask(empty, true));
    run.check(QStringLiteral("받는 주소: 번들에 없다(config.json에 없으면 빈 글자)"),
              empty.to() == QString() && keyed.to() == keyed.mailTo.value_or(QString()));
    const Config resendOnly = keysOnly(dummyKey, std::nullopt, std::nullopt);
    // With no recipient the route is outbox, even when a Resend key is set.
    run.check(QStringLiteral(
                  "메일 길: 주소가 없으면 Resend 열쇠가 있어도 어디로도 안 보낸다(Mail.app도 안 부른다)"),
              Mailer::provider(resendOnly, false) == Mailer::Provider::outbox &&
                  Mailer::provider(empty, false) == Mailer::Provider::outbox);
    run.check(QStringLiteral("메일 길: 열쇠·주소가 있으면 Resend(예전 그대로)"),
              Mailer::provider(keyed, false) == Mailer::Provider::resend);
    const QString keyedLine = Features::summary(keyed);
    const QString emptyLine = Features::summary(empty);
    // The expected summary for no keys depends on the edition: the demo turns mail and Ask on
    // without any keys.
    const QString expectedEmpty = isDemo() ? QStringLiteral("mail=true ask=true mailTo=false")
                                           : QStringLiteral("mail=false ask=false mailTo=false");
    // The summary may report presence only. Neither the key nor the recipient address may appear
    // in it. On failure, the line for the empty configuration is shown.
    run.check(QStringLiteral("로그 한 줄: 있다/없다만(값은 안 적는다)"),
              keyedLine.contains(QStringLiteral("mailTo=true")) && !keyedLine.contains(dummyKey) &&
                  !keyedLine.contains(keyed.to()) && emptyLine.contains(expectedEmpty),
              [emptyLine] { return emptyLine; });
}

// Config::override is switched before each menuTitlesForTest call, so one delegate yields the
// titles for both configurations; the keyed override is still set when the function returns.
void menuChecks(Run& run, AppDelegate& delegate, const Config& keyed, const Config& empty) {
    Config::override = empty;
    const QStringList noKey = delegate.menuTitlesForTest();
    Config::override = keyed;
    const QStringList keyedTitles = delegate.menuTitlesForTest();

    const QString demoNotice = T(QStringLiteral("데모판이에요. 실제 메모에는 영향이 없어요."),
                                 QStringLiteral("This is the demo. Your real memos are untouched."));
    const QString simulate =
        T(QStringLiteral("스크린샷 들어온 척하기"), QStringLiteral("Simulate Screenshot"));
    const QStringList common{
        T(QStringLiteral("메모 목록 보기"), QStringLiteral("Show Memo List")),
        T(QStringLiteral("애플 메모 가져오기…"), QStringLiteral("Import from Apple Notes…")),
        T(QStringLiteral("스티커 메모 가져오기…"), QStringLiteral("Import from Stickies…")),
        T(QStringLiteral("스크린샷 저장 위치…"), QStringLiteral("Screenshot Location…")),
    };
    const QStringList mailRows{
        T(QStringLiteral("정리 내용 지금 보내기"), QStringLiteral("Send Summary Now")),
        T(QStringLiteral("정리 내용 발송 시간 설정…"), QStringLiteral("Summary Email Time…")),
        T(QStringLiteral("남길 때마다 메일 받기"), QStringLiteral("Email Each Memo")),
    };
    const QString resetDemo = T(QStringLiteral("데모 데이터 다시 채우기"), QStringLiteral("Reset Demo Data"));
    const QString update = T(QStringLiteral("업데이트 확인…"), QStringLiteral("Check for updates…"));
    const QString quitDemo = T(QStringLiteral("Orvalin Demo 종료"), QStringLiteral("Quit Orvalin Demo"));
    const QString quit = T(QStringLiteral("Orvalin 종료"), QStringLiteral("Quit Orvalin"));
    const QString dryRun = QStringLiteral("시험 모드");
    const QString hotKeys = QStringLiteral("단축키");
    const QString login = QStringLiteral("로그인할 때 열기");
    const QString sep = QStringLiteral("-");
    // The update row is expected only when Updater::feed has a value.
    const bool hasFeed = Updater::feed().has_value();

    if (isDemo()) {
        QStringList expected{demoNotice, sep, simulate};
        expected << common << mailRows << sep << resetDemo;
        if (hasFeed)
            expected << update;
        expected << sep << quitDemo;
        run.check(QStringLiteral("메뉴(데모): 예전 그대로 · 종료는 「Orvalin Demo 종료」"),
                  keyedTitles == expected, [keyedTitles] { return quotedList(keyedTitles); });
        run.check(QStringLiteral("메뉴(데모): 열쇠가 없어도 같다(메일은 outbox로만 가니까)"),
                  noKey == keyedTitles, [noKey] { return quotedList(noKey); });
        run.check(QStringLiteral("메뉴(데모): 시험 주소가 없으면 업데이트 확인…도 없다"),
                  hasFeed || !keyedTitles.contains(update));
    } else {
        QStringList expected;
        // In dry-run mode a label row and a separator come first; the no-key comparison below is
        // skipped in that mode by the isDryRun() term.
        if (isDryRun())
            expected << dryRun << sep;
        expected << common << mailRows << hotKeys << sep << login << update << sep << quit;
        run.check(QStringLiteral("메뉴(열쇠 있음): 예전 그대로 + 업데이트 확인… · 종료는 「Orvalin 종료」"),
                  keyedTitles == expected, [keyedTitles] { return quotedList(keyedTitles); });
        QStringList expectedNoKey = common;
        expectedNoKey << hotKeys << sep << login << update << sep << quit;
        run.check(QStringLiteral("메뉴(열쇠 없음): 메일 항목 셋이 없다"),
                  isDryRun() || noKey == expectedNoKey, [noKey] { return quotedList(noKey); });
        // indexOf gives -1 when the row is missing, and at > 0 then fails. The at + 2 bound is
        // checked before any indexing: with …login, update, -, quit at the end, at + 2 is size −
        // 1.
        const int at = int(keyedTitles.indexOf(update));
        const bool placed = at > 0 && at + 2 < keyedTitles.size() && keyedTitles[at - 1] == login &&
                            keyedTitles[at + 1] == sep && keyedTitles[at + 2] == quit;
        run.check(QStringLiteral("메뉴: 업데이트 확인…은 로그인할 때 열기 바로 다음, 종료 위 구분선 앞"),
                  placed);
    }
}

void closeWindow(ArchiveWindow& archive) {
    if (archive.window)
        archive.window->close();
}

// Each window is built and reloaded under one configuration and then closed. The first uses the
// empty configuration and the second the keyed one.
void listChecks(Run& run, const Config& keyed, const Config& empty) {
    Config::override = empty;
    {
        ArchiveWindow first;
        first.collapsedStore = nullptr;
        first.build();
        first.reload();
        // Selecting the Ask entry when there are no keys must leave isAsking false.
        first.selectEntry(ArchiveWindow::askKey);
        // The entries are copied so that the failure detail can still be produced after the window
        // is gone.
        const QList<SidebarEntry> entries = first.entries;
        const auto detail = [entries] { return quotedList(firstTwo(entries)); };
        if (isDemo()) {
            run.check(QStringLiteral("목록(데모): 열쇠가 없어도 물어보기가 맨 위(대본 답)"),
                      !entries.isEmpty() && entries.first() == SidebarEntry::ask(), detail);
        } else {
            const bool firstIsAll = !entries.isEmpty() && entries.first().kind == SidebarEntry::Kind::all;
            run.check(QStringLiteral("목록(열쇠 없음): 물어보기 줄이 없고 고를 수도 없다"),
                      !entries.contains(SidebarEntry::ask()) && firstIsAll && !first.isAsking(), detail);
        }
        closeWindow(first);
    }
    Config::override = keyed;
    ArchiveWindow second;
    second.collapsedStore = nullptr;
    second.build();
    second.reload();
    run.check(QStringLiteral("목록(열쇠 있음): 물어보기가 맨 위(예전 그대로)"),
              !second.entries.isEmpty() && second.entries.first() == SidebarEntry::ask());
    closeWindow(second);
}

// Hidden and system files are counted too, so any file left in the outbox raises the count.
int fileCount(const QString& folder) {
    return int(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).size());
}

// Outside the demo, the route is forced to Resend through the counting transport, so any send
// attempt would show in the counter. The demo leaves the route to the provider's own choice.
void noKeySends(Run& run, AppDelegate& delegate, const Config& empty) {
    Config::override = empty;
    auto calls = std::make_shared<std::atomic<int>>(0);
    Mailer::providerOverride =
        isDemo() ? std::nullopt : std::optional<Mailer::Provider>(Mailer::Provider::resend);
    Mailer::resendTransport = countingOfflineTransport(calls);

    Store::State state = Store::loadState();
    const QDateTime current = QDateTime::currentDateTime();
    // The last digest is set 259,200 s (three days) ago, so a digest is overdue. One immediate
    // mail is left pending from 7200 s (two hours) earlier, after one attempt.
    state.lastDigestAt = isoString(current.addSecs(-259200));
    state.digestPending = std::nullopt;
    MailPending pending;
    pending.since = isoString(current.addSecs(-7200));
    pending.lastAttempt = pending.since;
    pending.attempts = 1;
    pending.reason = QStringLiteral("offline");
    state.immediatePending = QList<ImmediatePending>{ImmediatePending{QStringLiteral("x"), pending}};
    Store::saveState(state);
    // These copies of what was written are compared against the reloaded state afterwards.
    const std::optional<QString> writtenDigestAt = state.lastDigestAt;
    const std::optional<QList<ImmediatePending>> writtenImmediate = state.immediatePending;

    const Item memo = mkMemo(run, QStringLiteral("열쇠 없는 메모"), false, ItemKind::text, 2050);
    // The digest timer is ticked three times, so that a send or retry path has several chances to
    // run.
    delegate.digestTickForTest();
    delegate.digestTickForTest();
    delegate.digestTickForTest();
    delegate.emailImmediateForTest(memo);
    // The event loop runs for one second, so completions from the background transport can arrive
    // before anything is counted.
    Dispatch::runLoopFor(1.0);

    const Store::State after = Store::loadState();
    const int outbox = fileCount(Store::outboxDir());
    const int sent = calls->load();
    if (isDemo()) {
        run.check(QStringLiteral("데모: 정리본 때가 되면 outbox로만(네트워크 전송 0)"),
                  sent == 0 && outbox >= 1 && Mailer::lastProvider == Mailer::Provider::outbox,
                  [sent, outbox] {
                      return QStringLiteral("calls=%1 outbox=%2 provider=%3")
                          .arg(sent)
                          .arg(outbox)
                          .arg(Mailer::toString(Mailer::lastProvider));
                  });
    } else {
        const std::optional<Item> meta = Store::readMeta(memo.dirURL());
        // A memo whose meta cannot be read also counts as not yet digested.
        const bool undigested = !meta || !meta->digestedAt;
        run.check(QStringLiteral("열쇠 없음: 정리본 때가 지나도 안 보낸다 · 다시 보내기 없음 · 즉시 메일 "
                                 "없음 · outbox 그대로"),
                  sent == 0 && outbox == 0 && after.lastDigestAt == writtenDigestAt && !after.digestPending &&
                      after.immediatePending == writtenImmediate && undigested,
                  [sent, outbox] { return QStringLiteral("calls=%1 outbox=%2").arg(sent).arg(outbox); });
    }

    // *reason is read as soon as send returns, so this check passes only if the refusal is
    // reported during the call itself; a reply arriving later would leave it empty.
    auto reason = std::make_shared<QString>();
    Json::Object body;
    body.emplace_back(QStringLiteral("model"), claudeModel());
    ClaudeAPI::send(body, QStringLiteral("selftest"),
                    [reason](const std::optional<QString>&, const QString& why) { *reason = why; });
    const QString why = *reason;
    if (isDemo())
        run.check(QStringLiteral("데모: Claude는 아예 안 부른다"), why == QStringLiteral("demo"),
                  [why] { return why; });
    else
        run.check(QStringLiteral("열쇠 없음: Claude는 네트워크 전에 멈춘다"),
                  why.startsWith(QStringLiteral("no ANTHROPIC key")), [why] { return why; });
}

} // namespace

// A fresh data folder is used inside the run's scratch area. The run's existing override serves as
// the keyed configuration, and a default Config serves as the empty one. Afterwards the data
// folder, the override and both mailer globals are restored. The delegate lives only in the inner
// scope and is shared by the menu checks and the send checks.
void configurationRouteMenusAndAskRow(Run& run) {
    const QString keptDataDir = dataDir();
    const QString folder = run.file(QStringLiteral("public-keys"));
    QDir().mkpath(folder);
    setDataDir(folder);
    // The keyed configuration is whatever override is already set, or a default Config when none
    // is set.
    const Config keyed = Config::override.value_or(Config());
    const Config empty;

    keyChecks(run, keyed, empty);
    {
        AppDelegate delegate;
        menuChecks(run, delegate, keyed, empty);
        listChecks(run, keyed, empty);
        noKeySends(run, delegate, empty);
    }

    setDataDir(keptDataDir);
    Config::override = keyed;
    Mailer::providerOverride = std::nullopt;
    Mailer::resendTransport = nullptr;
}

} // namespace SelfTest::Stages
