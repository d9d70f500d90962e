#include "tooling/DemoWiring.h"

#include "shell/Neighbours.h"
#include "tooling/DemoData.h"

namespace DemoWiring {

void install(Neighbours& services) {
    services.demoSeedIfEmpty = [](const QDateTime& now) { DemoData::seedIfEmpty(now); };
    services.demoEnsureFakeHome = [](const QDateTime& now) { DemoData::ensureFakeHome(now); };
    services.demoSampleShot = []() -> std::optional<QString> { return DemoData::sampleShot(); };
    services.demoReset = [](const QDateTime& now) { DemoData::reset(now); };
}

} // namespace DemoWiring
