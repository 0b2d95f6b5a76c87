#pragma once
// An uploader of one file to a share destination.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend_client/errors.h"
#include "model/progressable.h"

namespace pm {

class SharableClipType {
public:
    virtual ~SharableClipType() = default;
    // The upload ended successfully, with the destination's link if it gives one.
    std::function<void(const std::optional<std::string>& link)> finishCallback;
    // The upload failed and ends.
    std::function<void(const PelmarotError&)> errorCallback;
    virtual void share() = 0;
    // Goes on with the upload session an earlier run of the program opened
    // (a destination whose unfinished saves are kept); others start afresh.
    virtual void resume(const std::string& sessionURL) { share(); }
    virtual std::shared_ptr<Progressable> progress() const = 0;
};

}  // namespace pm
