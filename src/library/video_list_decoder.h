#pragma once
// Reads a JSON array of video records straight into VideoJSONItem values,
// without building the document first: a library list of thousands of
// videos is read in one pass and with the memory of the records alone. Each
// record is read by the rules of VideoJSONItem::fromJSON: "videoId" must be
// a string, a listed key of the wrong type makes the record unreadable, null
// counts as absent and other keys (whatever their values) are ignored. An
// element that cannot be read (no object, no "videoId", a listed key of the
// wrong type) is left out and counted, and the rest of the list is kept:
// another account's record must not cost the user the whole library. A
// body that is no JSON array fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/media.h"

namespace pm {

struct DecodedVideoList {
    std::vector<VideoJSONItem> items;
    // Elements left out because they could not be read.
    std::size_t skipped = 0;
    // The "videoId" of each left-out element that had a readable one (a
    // string), in the list's order: such a video exists, only its record
    // could not be read.
    std::vector<std::string> unreadableIds;
    // What was wrong with the first of them, for the log ("element 3
    // (videoId "x"): "name" is not a string").
    std::vector<std::string> problems;
};

std::optional<DecodedVideoList> decodeVideoList(const std::vector<std::uint8_t>& body);

}  // namespace pm
