#include "share/share_destination.h"

#include <array>

#include "share/destinations/backend/backend_destination.h"
#include "share/destinations/dropbox/dropbox_destination.h"

namespace pm {

namespace {
// Each destination's entry is written in its own folder; a new one is one
// more line here.
constexpr std::array kDestinations = {
    kBackendShareDestination,
    kDropboxShareDestination,
};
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
