#pragma once
// The library's room, wired once in main: the jobs of the export queue's
// saves and the "My videos" window over the media library.
#include <functional>
#include <memory>
#include <string>

#include "app/backend_wiring.h"
#include "app/media_browser_presenter.h"
#include "app/root_services.h"
#include "recording/record_manager.h"
#include "share/clip_save.h"
#include "share/interrupted_uploads.h"

namespace pm {

class Pasteboard;
class PelmarotMediaLibrary;
class RecordingControl;
class ShareAccounts;

// The makers of the export queue's save jobs: they report to the backend's
// event logger as its account session, keep the saves the next start
// finishes in `unfinished`, upload to the destinations of `shareAccounts`,
// make their pictures on the root's workers and put a saved clip's share
// link on `pasteboard`, which `linkCopied` tells the user.
std::shared_ptr<ClipSaveJobs> applicationSaveJobs(const RootServices& root, BackendServices& backend,
                                                  InterruptedUploads unfinished, ShareAccounts& shareAccounts,
                                                  std::shared_ptr<Pasteboard> pasteboard,
                                                  std::function<void(const std::string& clipName)> linkCopied);

// The "My videos" window: its view model lists `library` (and fetches the
// cloud library shortly after the start, when signed in); a failed save
// brings it forward and asks at once: Retry or Cancel, and a save that failed
// because the local backend stopped (or another account holds its port) says
// so, and its Retry starts the backend again first. Its share sheet copies to
// `pasteboard`; its failure alert does not hold the program up
// (`isTerminating`: an alert closed by the program's ending is no answer).
std::shared_ptr<MediaBrowserWindowController> makeMediaBrowser(const RootServices& root, PelmarotMediaLibrary& library,
                                                               BackendServices& backend,
                                                               const RecordingControl& recording,
                                                               std::shared_ptr<Pasteboard> pasteboard,
                                                               std::function<bool()> isTerminating);

}  // namespace pm
