#pragma once
// Records of mail that failed and waits for a retry, kept in the application state.

#include "foundation/Json.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

struct MailPending {
    QString since;       // ISO time of the first failure
    QString lastAttempt; // ISO time of the latest failed attempt
    qint64 attempts = 0;
    std::optional<QString> outboxFile;
    std::optional<QString> reason;

    // The record after a first failure.
    static MailPending first(const QDateTime& at, const std::optional<QString>& outboxFile,
                             const std::optional<QString>& reason);
    // The record after one more failure: since stays, the parked file only changes when a new one is given.
    MailPending failedAgain(const QDateTime& at, const std::optional<QString>& newOutboxFile,
                            const std::optional<QString>& newReason) const;

    Json::Value toJson() const;
    static std::optional<MailPending> fromJson(const QJsonObject& object);
    bool operator==(const MailPending& other) const = default;
};

struct ImmediatePending {
    QString itemId;
    MailPending pending;

    Json::Value toJson() const;
    static std::optional<ImmediatePending> fromJson(const QJsonObject& object);
    bool operator==(const ImmediatePending& other) const = default;
};
