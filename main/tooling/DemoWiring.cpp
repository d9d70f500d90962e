/*
 * Points each demo hook in Neighbours at a lambda that forwards to DemoData, passing the caller's
 * now through. Reset uses the default clips, and sampleShot's path is wrapped in an optional.
 */
#include "tooling/DemoWiring.h"

#include "shell/Neighbours.h"
#include "tooling/DemoData.h"

namespace DemoWiring {

void install(Neighbours& services) {
    services.demoSeedIfEmpty = [](const QDateTime& now) { DemoData::seedIfEmpty(now); };
    services.demoEnsureFakeHome = [](const QDateTime& now) { DemoData::ensureFakeHome(now); };
    services.demoSampleShot = []() -> std::optional<QString> { return DemoData::sampleShot(); };
    services.demoReset = [](const QDateTime& now) { DemoData::reset(now); };
    services.demoAskResponder = [](const QString& question, const QList<Item>& picked,
                                   std::function<void(std::optional<QString>)> completion) {
        DemoData::responder(question, picked, completion);
    };
}

} // namespace DemoWiring
