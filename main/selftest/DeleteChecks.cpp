// Deleting a memo (its removal mark, the journal line, the move to a stand-in Trash in the scratch folder and
// a move that fails), a memo folder of the old layout without a removal field, and the switch of the
// per-memo mail. The real Trash is never reached.

#include "foundation/Dates.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "mail/Digest.h"
#include "mail/ImmediateEmail.h"
#include "mail/MailRender.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"

#include <QDir>
#include <QFileInfo>

namespace SelfTest::Stages {

namespace {

bool holds(const QList<Item>& items, const QString& id) {
    return memoIDs(items).contains(id);
}

// The summary request of every listed memo, as the mail code serialises it.
QString requestText() {
    return QString::fromUtf8(Json::Encoder{}.encode(Digest::requestBody(Store::loadAll())));
}

// A memo stored a few seconds after the reference time, made a text memo with the given text.
Item storedText(const Run& run, int seconds, const QString& text) {
    Item item = Store::newItem(run.now.addSecs(seconds), ItemKind::photoOnly, SourceContext::empty(),
                               LinkStrength::none);
    item.kind = ItemKind::text;
    item.text = text;
    return Store::writeMeta(item).item;
}

void deletion(Run& run) {
    const QString fakeTrash = run.file(QStringLiteral("FakeTrash"));
    QDir().mkpath(fakeTrash);
    // Moves the memo folder into the stand-in Trash under its own name, never over something there.
    run.fakeTrashMover = [fakeTrash](const QString& dir) -> std::optional<QString> {
        const QString error = Store::moveFolder(dir, fakeTrash + "/" + QFileInfo(dir).fileName());
        return error.isEmpty() ? std::nullopt : std::optional(error);
    };
    const Store::TrashMover& fakeTrashMover = run.fakeTrashMover;
    const Store::TrashMover failingTrashMover = [](const QString&) -> std::optional<QString> {
        return QStringLiteral("NoTrash");
    };

    const Item memo = storedText(run, 6, QStringLiteral("지울 메모 tItem"));
    Store::appendLine(memo);
    run.deletedMemo = memo;

    run.check(QStringLiteral("지우기 전: 목록에 있다"),
              holds(Store::loadAll(), memo.id) && !Store::isGone(memo));

    const bool trashed = Store::trash(memo, QDateTime::currentDateTimeUtc(), fakeTrashMover);
    const auto inTrash = Store::readMeta(fakeTrash + "/" + QFileInfo(memo.dir).fileName());
    run.check(QStringLiteral("지우기: 폴더가 휴지통으로 옮겨지고 지운 표시가 남는다"),
              trashed && !QFileInfo::exists(memo.dir) && inTrash && inTrash->removedAt);

    run.check(QStringLiteral("지우기: 목록에서 빠진다"),
              !holds(Store::loadAll(), memo.id) && Store::isGone(memo));

    const QString request = requestText();
    run.check(QStringLiteral("지우기: 정리본 요청에 안 들어간다"),
              !request.contains(memo.id) && !request.contains(QStringLiteral("지울 메모 tItem")) &&
                  request.contains(run.safariMemo.id));

    const QStringList lines = journalLines(readTextFile(Store::jsonlURL()).value_or(QString()));
    run.check(QStringLiteral("지우기: items.jsonl에 지운 표시 한 줄"),
              !lines.isEmpty() && lines.last().contains(memo.id) &&
                  lines.last().contains(QStringLiteral("removedAt")));

    const Item stuck = storedText(run, 7, QStringLiteral("휴지통 이동 실패"));
    Store::trash(stuck, QDateTime::currentDateTimeUtc(), failingTrashMover);
    run.check(QStringLiteral("지우기: 휴지통 이동이 실패해도 표시가 남아 목록에서 빠진다"),
              QFileInfo::exists(stuck.dir) && !holds(Store::loadAll(), stuck.id) &&
                  holds(Store::loadAll(true, true), stuck.id) && Store::isGone(stuck));
}

void legacyItem(Run& run) {
    // The old items / day / id layout, written by hand as an early version wrote it.
    const QString folder = Store::itemsRoot() + "/" + localDayKey(run.now) + QStringLiteral("/legacy-0001");
    QDir().mkpath(folder);
    const Json::Object meta{
        {"createdAt", isoString(run.now.addSecs(8))},
        {"dir", folder},
        {"id", "legacy-0001"},
        {"kind", "text"},
        {"linkStrength", "none"},
        {"source", Json::Object{}},
        {"text", "옛 항목"},
    };
    Store::writeAtomically(folder + "/meta.json", Json::Encoder{}.encode(meta));
    Store::index().invalidate();

    run.legacyItem = Store::readMeta(folder);
    const std::optional<Item>& legacy = run.legacyItem;
    run.check(QStringLiteral("옛 항목: 지운 표시 칸이 없어도 읽히고 목록·정리본에 들어간다"),
              legacy && !legacy->removedAt && holds(Store::loadAll(), QStringLiteral("legacy-0001")) &&
                  !Store::isGone(*legacy));
}

void immediateSetting(Run& run) {
    run.check(QStringLiteral("즉시 메일: 값이 없으면 꺼짐(기본), true·1이면 켜짐, 엉뚱한 값은 꺼짐"),
              !ImmediateEmail::isOn(std::nullopt) && ImmediateEmail::isOn(QJsonValue(true)) &&
                  ImmediateEmail::isOn(QJsonValue(1)) && !ImmediateEmail::isOn(QJsonValue(false)) &&
                  !ImmediateEmail::isOn(QJsonValue(QStringLiteral("yes"))));

    run.check(QStringLiteral("즉시 메일: 끄면 보낼 메일이 안 만들어진다"),
              !MailRender::immediateMessage(run.safariMemo, false));

    const std::optional<EmailMessage> message = MailRender::immediateMessage(run.safariMemo, true);
    run.check(QStringLiteral("즉시 메일: 켜면 만들어진다(제목 그대로)"),
              message && message->subject == MailRender::immediateSubject(run.safariMemo, false));

    // The copy passed in carries no removal mark: the store decides.
    run.check(QStringLiteral("즉시 메일: 지운 항목은 켜져 있어도 없다"),
              !MailRender::immediateMessage(run.deletedMemo, true));

    run.check(QStringLiteral("즉시 메일을 꺼도 정리 내용에는 들어간다"),
              requestText().contains(run.safariMemo.id));
}

} // namespace

void deleteLegacyAndImmediateSetting(Run& run) {
    deletion(run);
    legacyItem(run);
    immediateSetting(run);
}

} // namespace SelfTest::Stages
