#pragma once
// Reads a JSON array of video records straight into VideoJSONItem values,
// without building the document first: a library list of thousands of
// videos is read in one pass and with the memory of the records alone. The
// rules are those of VideoJSONItem::fromJSON: "videoId" must be a string, a
// listed key of the wrong type fails the whole list, null counts as absent
// and other keys (whatever their values) are ignored.
#include <cstdint>
#include <optional>
#include <vector>

#include "model/media.h"

namespace pm {

std::optional<std::vector<VideoJSONItem>> decodeVideoList(const std::vector<std::uint8_t>& body);

}  // namespace pm
