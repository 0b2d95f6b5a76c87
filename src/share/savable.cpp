/*
 * Combines a save's steps into one progress figure: each step owns a fixed share of the whole, and
 * adding a step closes the previous one at its full share.
 */
#include "share/savable.h"

#include <cstdlib>

namespace pm {

SavableProgress::SavableProgress(int progressableCount, bool withExport) : progressableCount_(progressableCount) {
    weights_ = withExport ? std::vector<float>{0.4f, 0.1f, 0.4f, 0.1f} : std::vector<float>{0.1f, 0.8f, 0.1f};
}

void SavableProgress::add(std::shared_ptr<Progressable> step) {
    if (active_) {
        if (completedCount_ >= static_cast<int>(weights_.size())) std::abort();  // more steps than weights
        completedProgress_ += weights_[completedCount_];
        ++completedCount_;
    }
    if (completedCount_ >= static_cast<int>(weights_.size())) std::abort();
    active_ = std::move(step);
}

float SavableProgress::progressValue() const {
    if (!active_) return 0.f;
    // With export, the second step half done gives 0.4 + 0.5 × 0.1 = 0.45, since the completed
    // steps' shares are already summed.
    return completedProgress_ + active_->progressValue() * weights_[completedCount_];
}

}  // namespace pm
