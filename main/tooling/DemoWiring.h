#pragma once
// Fills the application delegate's demo hooks with the demo edition's sample world.

struct Neighbours;

namespace DemoWiring {
void install(Neighbours& services);
}
