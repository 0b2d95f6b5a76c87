// The list replies of "My videos" (the own videos, and the videos other
// accounts shared, whose records are theirs): the streaming reader must
// decide each body as the record decoder does, record for record, and leave
// out the same unreadable records.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "library/video_list_decoder.h"
#include "model/media.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::vector<std::uint8_t> body(data, data + size);
    std::size_t skipped = 0;
    const auto expected = pm::VideoJSONItem::decodeList(body, &skipped);
    const auto got = pm::decodeVideoList(body);
    // Nesting deeper than the record decoder's parser allows is refused by
    // it alone; everything else must agree.
    if (!expected) return 0;
    if (!got || got->skipped != skipped || got->items.size() != expected->size()) std::abort();
    // Only left-out elements are named, each by an identifier.
    if (got->unreadableIds.size() > got->skipped) std::abort();
    for (std::size_t i = 0; i < expected->size(); ++i) {
        const auto& a = got->items[i].f;
        const auto& b = (*expected)[i].f;
        if (got->items[i].id != (*expected)[i].id || a.name != b.name || a.duration != b.duration ||
            a.sharedBy != b.sharedBy || a.status != b.status || a.createdAt != b.createdAt)
            std::abort();
    }
    return 0;
}
