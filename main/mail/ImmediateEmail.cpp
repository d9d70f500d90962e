/*
 * Keeps the immediate-mail switch in the user defaults, written as a Boolean but also read from a
 * stored number.
 */
#include "mail/ImmediateEmail.h"

#include "foundation/Settings.h"
#include "platform/PrefsStore.h"

namespace ImmediateEmail {

bool isOn(const std::optional<QJsonValue>& stored) {
    if (!stored)
        return false;
    if (stored->isBool())
        return stored->toBool();
    return stored->isDouble() && stored->toDouble() == 1.0;
}

bool isOn() {
    return isOn(userDefaults().value(key));
}

void set(bool on) {
    userDefaults().set(key, on);
}

} // namespace ImmediateEmail
