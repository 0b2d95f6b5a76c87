#pragma once
// The end of the shared services. A service kept in a static that holds Qt
// objects (network sessions, timers) must end while the application object
// and its main queue still exist: destroyed after main returns, it would post
// to a queue that is gone. Such a service registers how it ends when it is
// made; the program's main calls tearDownSharedServices() after the event
// loop has ended and before the application object goes.
#include <functional>
#include <string>

namespace pm {

// Registers one service's teardown; `name` is for the log. Teardowns run
// newest first, each once.
void registerSharedTeardown(std::string name, std::function<void()> teardown);

// Runs the registered teardowns (newest first), then deletes the objects
// they handed to deleteLater. Call on the main thread while the application
// object exists. Services made again afterwards register again.
void tearDownSharedServices();

}  // namespace pm
