/*
 * Installs a process-wide FFmpeg log callback that rebuilds each message line from the pieces
 * FFmpeg hands over, gathering them per thread, and passes each whole line, stripped of its line
 * ends, to spdlog at a level mapped from FFmpeg's own; messages above FFmpeg's current log level
 * are dropped before any formatting.
 */
#include "media/ffmpeg_messages.h"

#include <spdlog/spdlog.h>

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace pm {

namespace {

// Lower FFmpeg levels are more severe: panic and fatal become errors, error and warning become
// warnings, info becomes debug, and verbose or chattier becomes trace.
spdlog::level::level_enum logLevelOfFfmpeg(int ffmpegLevel) {
    if (ffmpegLevel <= AV_LOG_FATAL) return spdlog::level::err;
    if (ffmpegLevel <= AV_LOG_WARNING) return spdlog::level::warn;
    if (ffmpegLevel <= AV_LOG_INFO) return spdlog::level::debug;
    return spdlog::level::trace;
}

// FFmpeg hands a line over in pieces; each thread gathers its own until the
// line ends.
void ffmpegMessageToLog(void* context, int level, const char* format, va_list arguments) {
    if (level > av_log_get_level()) return;
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char piece[1024];
    va_list copy;
    va_copy(copy, arguments);
    // The list is copied because formatting consumes it; printPrefix persists per thread so the
    // context prefix is added only at the start of a line, and a piece longer than the buffer is
    // cut short.
    av_log_format_line2(context, level, format, copy, piece, sizeof piece, &printPrefix);
    va_end(copy);
    pending += piece;
    // A piece without a closing newline waits in pending for the rest of its line.
    if (pending.empty() || pending.back() != '\n') return;
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
    if (!pending.empty()) spdlog::log(logLevelOfFfmpeg(level), "[FFmpeg] {}", pending);
    pending.clear();
}

}  // namespace

void routeFfmpegMessagesToLog() {
    static std::once_flag once;
    // call_once makes repeated calls from any thread install the callback only once.
    std::call_once(once, [] { av_log_set_callback(ffmpegMessageToLog); });
}

}  // namespace pm
