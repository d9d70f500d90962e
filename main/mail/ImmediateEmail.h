#pragma once
// The switch for the mail sent right after each memo is saved; absent means off.

#include <QJsonValue>
#include <QString>

#include <optional>

namespace ImmediateEmail {

inline const QString key = QStringLiteral("immediateEmail");

// True only for a stored Boolean true or the number 1; anything else, or nothing, is off.
bool isOn(const std::optional<QJsonValue>& stored);
// The switch as the user defaults hold it now.
bool isOn();
void set(bool on);

} // namespace ImmediateEmail
