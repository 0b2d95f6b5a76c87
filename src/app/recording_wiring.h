#pragma once
// Connections between the recording manager and the other services, made
// once in main before launching.
#include <memory>
#include <string>

namespace pm {

class AppDelegate;
struct RecordManagerEnvironment;

// What the recording manager asks of the running application: whether a user
// is signed in, the chosen microphone, and the user's texts for its keys.
RecordManagerEnvironment applicationRecordingEnvironment();

// The sweeper lists the recording manager's recordings; the studio's time
// window reads its record start date.
void wireRecordingServices();
// The action executor's terminate and sign-in reach the application delegate.
void installExecutorHooks(std::weak_ptr<AppDelegate> delegate);
bool recordManagerIsRecording();
// General network reachability (unknown counts as unreachable).
bool networkReachable();
std::string backendBaseURLForUpdates();

}  // namespace pm
