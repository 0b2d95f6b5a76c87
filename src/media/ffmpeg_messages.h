#pragma once
// FFmpeg's own messages (libx264's statistics after each file among them)
// go to the program's log at the level each fits, not to the terminal:
// errors and warnings as warnings, its information as debug lines, its
// chatter beyond that as trace lines. Lines start with "[FFmpeg] ".
namespace pm {

// Installs the route for the whole process (idempotent); any thread.
void routeFfmpegMessagesToLog();

}  // namespace pm
