// How the updater's requests travel: the shared HTTPS client.

#include "platform/Http.h"
#include "update/Updater.h"

namespace Updater {

HttpSend send = [](const HttpRequest& request, std::function<void(HttpReply)> completion) {
    Http::Request http;
    http.url = request.url;
    http.timeout = request.timeout;
    http.idleTimeout = request.idleTimeout;
    http.ignoreCache = request.ignoreCache;
    http.maxBytes = request.maxBytes;
    http.downloadTo = request.downloadTo;
    http.allowRedirect = request.allowRedirect;
    if (!request.userAgent.isEmpty())
        http.headers.append({"User-Agent", request.userAgent.toUtf8()});
    Http::send(std::move(http), [completion = std::move(completion)](const Http::Response& response) {
        HttpReply reply;
        reply.isHttp = response.status != 0;
        reply.status = response.status;
        if (response.ok())
            reply.body = response.body;
        else // the transport fault's own description where there is one ("Connection refused")
            reply.error = response.description.isEmpty() ? response.failure : response.description;
        reply.finalUrl = response.finalUrl;
        completion(reply);
    });
};

} // namespace Updater
