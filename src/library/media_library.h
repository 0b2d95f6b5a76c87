#pragma once
// The one media library of the process: the library store, the export queue
// over it, and the clean-up at sign-out. Made on first use, on the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "backend_client/export/export_queue.h"
#include "library/library_store.h"

namespace pm {

class PelmarotMediaLibrary {
public:
    static PelmarotMediaLibrary& shared();

    // A library over the store at `storeFile` (default location when none).
    explicit PelmarotMediaLibrary(std::optional<std::filesystem::path> storeFile = std::nullopt);

    std::shared_ptr<CoreDataStorage> localStorage() const { return localStorage_; }
    std::shared_ptr<ExportQueue> exportQueue() const { return exportQueue_; }

    // Deletes the records of these items locally and keeps a tombstone of each
    // for the deletion on the backend.
    void deleteItems(const std::vector<StorableItem>& items);
    // Empties the store at sign-out (tombstones stay); completion on the main queue.
    void clean(std::function<void()> completion);

    // Installs the thumbnail generator and the system clipboard for the save
    // jobs (the clipboard only under a graphical application).
    static void installShareServices();

private:
    std::shared_ptr<CoreDataStorage> localStorage_;
    std::shared_ptr<ExportQueue> exportQueue_;
};

}  // namespace pm
