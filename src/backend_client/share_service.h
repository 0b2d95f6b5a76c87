#pragma once
// The destination of a saved clip.
#include <optional>
#include <string>

namespace pm {

enum class ShareService { Dropbox, Pelmarot };

// "Dropbox" or "Pelmarot", case-sensitive; none for any other text.
std::optional<ShareService> shareServiceFromRaw(const std::string& raw);
std::string rawValue(ShareService service);
// "Uploading to " + raw value + "...".
std::string uploadingMessage(ShareService service);

}  // namespace pm
