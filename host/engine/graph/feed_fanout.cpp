#include "host/engine/graph/feed_fanout.h"

#include <algorithm>
#include <thread>

namespace halvix::engine::graph {

FeedFanout::~FeedFanout() { replace(nullptr); }

std::shared_ptr<MasterFeed> FeedFanout::subscribe(std::int64_t capacityFrames, double sampleRate) {
    auto feed = std::make_shared<MasterFeed>(capacityFrames, sampleRate);
    std::lock_guard lock(writers_);
    auto next = std::make_unique<List>();
    if (current_) next->feeds = current_->feeds;
    next->feeds.push_back(feed);
    replace(std::move(next));
    return feed;
}

void FeedFanout::unsubscribe(const std::shared_ptr<MasterFeed>& feed) {
    std::lock_guard lock(writers_);
    if (!current_ || !feed) return;
    auto next = std::make_unique<List>();
    std::copy_if(current_->feeds.begin(), current_->feeds.end(), std::back_inserter(next->feeds),
                 [&](const auto& f) { return f != feed; });
    if (next->feeds.size() == current_->feeds.size()) return;
    replace(next->feeds.empty() ? nullptr : std::move(next));
}

std::size_t FeedFanout::subscribers() const {
    std::lock_guard lock(writers_);
    return current_ ? current_->feeds.size() : 0;
}

// A render pass that read the old list before the swap is still using it:
// the old list (and a queue leaving with it) goes only once that pass is
// over. A pass that starts after the swap reads the new list.
void FeedFanout::replace(std::unique_ptr<List> next) {
    std::unique_ptr<List> old = std::move(current_);
    current_ = std::move(next);
    live_.store(current_.get(), std::memory_order_seq_cst);
    const std::uint64_t pass = passes_.load(std::memory_order_seq_cst);
    while (inUse_.load(std::memory_order_seq_cst) && passes_.load(std::memory_order_seq_cst) == pass)
        std::this_thread::yield();
}

void FeedFanout::push(const float* stereo, int frames) noexcept {
    inUse_.store(true, std::memory_order_seq_cst);
    if (const List* list = live_.load(std::memory_order_seq_cst))
        for (const auto& feed : list->feeds) feed->push(stereo, frames);
    passes_.fetch_add(1, std::memory_order_seq_cst);
    inUse_.store(false, std::memory_order_seq_cst);
}

} // namespace halvix::engine::graph
