#pragma once
// How the media browser opens the share sheet for one video of its list.
#include <QWidget>

#include <functional>

#include "share/sheet/share_view_model.h"

namespace pm {

class SharedVideo;
class ShareViewController;

// What the share sheet reads of a library record: its share link (the web
// application's "/share/" page, only when the record has a non-empty share
// identifier; the web application set in `settings`), its share identifier
// and its video identifier.
ShareMediaInfo shareMediaInfo(const UserDefaults& settings, const SharedVideo& record);

// Makes the model and the sheet for the video, lays the sheet over the whole
// of `host` (the browser window's content, following its size), fades it in
// and returns it. `completion` runs once when the sheet closes (close button,
// Escape, or the sheet going away with its window); the sheet then fades out
// and deletes itself. The model is handed `services`; the copy confirmation
// times itself with `timers`. A missing host is a programming error.
ShareViewController* openShareSheet(QWidget* host, const ShareMediaInfo& media, const ShareSheetServices& services,
                                    TimerFactory& timers, std::function<void()> completion);

}  // namespace pm
