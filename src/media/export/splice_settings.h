#pragma once
// The encoder settings that reproduce a recording's H.264 headers exactly, so
// that pictures re-encoded at a cut point splice into the copied stream.
// Found once per stream header and kept for the life of the process (a
// mutex guards the cache: any thread).
#include <optional>
#include <string>

#include "media/export/export_part.h"
#include "media/export/x264_encoder.h"
#include "media/h264_util.h"

namespace pm::media_export {

struct SpliceSettings {
    std::string params;             // x264 parameters ("k=v:k=v")
    std::string preset;             // the x264 preset they apply over ("": its default)
    AVRational timeBase{1, 90000};  // of the encoder
    int threads = 1;                // x264 threads (slice threads when more than one)
    // The picture's shape and display fields as the recording's headers
    // state them (timeBase above is the encoder's).
    EncoderShape shape;
    // No settings give the recording's own headers: the cut points' pictures
    // are encoded with parameter sets of their own (other identifiers, each
    // cut point starting with a key picture that switches to them, the
    // recording's next key picture switching back), which the movie's header
    // carries beside the recording's.
    bool ownHeaders = false;
    h264::ParameterSets headers;  // those sets, when ownHeaders
};

// The settings text the encoder left in the first pictures of an opened
// recording (which is left anywhere; the pictures looked at are read from
// its file); none when it left none.
std::optional<std::string> encoderSettingsText(const ff::IndexedMovie& first);

// Where a stream's cut points encode their key picture alone (see
// GopReencoder): the search tries each candidate first as that picture's
// encoder (one thread, `params` added to the candidate's), and hands the
// first one that writes the recording's headers back in `encoder`, ready to
// encode (none when the settings come from the cache, or are found another
// way). A second encoder is then never opened for the same settings.
struct KeyPictureTry {
    std::string params;
    ff::CodecPtr encoder;
};

// `v0`: the recordings' video parameters; `settingsText`: what
// encoderSettingsText found in the first recording; `streamTb`, `frameRate`:
// of its video stream. The search tries the settings the recording carries
// with the display fields and level its headers state (which the settings
// text leaves out, and which releases of the encoding library set from
// different places), over the time bases the stream may have been encoded
// at. When none reproduce the headers, settings with headers of their own
// (ownHeaders); unsupported when the recording's headers cannot be read or
// its pictures are not closed groups.
// The settings found use up to `threads` slice threads when the headers stay
// the same with them (the cut points' pictures are then encoded in parallel;
// the number of slices a picture has is not part of the headers). Any thread:
// it reads no file. With `keyPicture` (see KeyPictureTry), the settings found
// for the recording's own headers use one thread where that gives them.
Outcome findSpliceSettings(const AVCodecParameters* v0, const h264::ParameterSets& sourceSets,
                           const std::optional<std::string>& settingsText, AVRational streamTb, AVRational frameRate,
                           int threads, SpliceSettings& found, KeyPictureTry* keyPicture = nullptr);

}  // namespace pm::media_export
