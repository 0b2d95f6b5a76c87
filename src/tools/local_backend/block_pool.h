#pragma once
// Blocks of memory the storage host reuses from request to request (a body
// read ahead of the handling, a body gathered for writing). A block fresh
// from the allocator costs a page fault per page on first use; requests are
// served by whichever worker is free, so a worker's own block would be cold
// for most of them.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace pm::localbackend {

class BlockPool {
public:
    static constexpr std::size_t kBlockSize = std::size_t{256} * 1024;

    class Block {
    public:
        Block(BlockPool& pool, std::unique_ptr<char[]> data) : pool_(&pool), data_(std::move(data)) {}
        Block(Block&&) = default;
        Block& operator=(Block&&) = delete;
        ~Block() {
            if (data_) pool_->giveBack(std::move(data_));
        }
        char* data() const { return data_.get(); }
        static constexpr std::size_t size() { return kBlockSize; }

    private:
        BlockPool* pool_;
        std::unique_ptr<char[]> data_;
    };

    Block take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto data = std::move(free_.back());
                free_.pop_back();
                return Block(*this, std::move(data));
            }
        }
        return Block(*this, std::make_unique_for_overwrite<char[]>(kBlockSize));
    }

private:
    static constexpr std::size_t kKept = 16;  // at most this many idle blocks are kept

    void giveBack(std::unique_ptr<char[]> data) {
        std::lock_guard lock(mutex_);
        if (free_.size() < kKept) free_.push_back(std::move(data));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<char[]>> free_;
};

}  // namespace pm::localbackend
