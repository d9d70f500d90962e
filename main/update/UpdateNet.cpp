// How the updater's requests travel.

#include "update/Updater.h"

namespace Updater {

HttpSend send = [](const HttpRequest&, std::function<void(HttpReply)> completion) {
    HttpReply reply;
    reply.error = QStringLiteral("no HTTPS client");
    completion(reply);
};

} // namespace Updater
