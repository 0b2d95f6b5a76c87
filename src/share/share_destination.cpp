#include "share/share_destination.h"

#include <array>

#include "share/destinations/dropbox/dropbox_destination.h"

namespace pm {

namespace {
// id, name, redirect scheme, analytics event, unfinished saves kept, kept at
// the backend.
constexpr std::array<ShareDestination, 2> kDestinations = {{
    {kBackendDestination, "Pelmarot", "", "PelmarotExport", true, true},
    {kDropboxDestination, "Dropbox", kDropboxRedirectScheme, "DropboxExport", false, false},
}};
}  // namespace

std::span<const ShareDestination> shareDestinations() { return kDestinations; }

const ShareDestination* findShareDestination(std::string_view id) {
    for (const auto& d : kDestinations)
        if (d.id == id) return &d;
    return nullptr;
}

bool keptAtBackend(std::string_view id) {
    const auto* d = findShareDestination(id);
    return !d || d->keptAtBackend;
}

std::string uploadingMessage(const std::string& destination) {
    const auto* d = findShareDestination(destination);
    return "Uploading to " + (d ? std::string(d->name) : destination) + "...";
}

}  // namespace pm
