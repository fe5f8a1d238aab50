#include "platform/DescriptorShortage.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace portico::platform {

namespace {

// The registry lock is held while a lender closes handles: a lender can then not be destroyed
// halfway through a call, and two shortages are relieved one after the other.
struct Lenders {
    std::mutex lock;
    std::vector<DescriptorLender*> registered;
};

Lenders& AllLenders() {
    // Never destroyed: a lender that outlives static destruction must still find it.
    static auto* lenders = new Lenders;
    return *lenders;
}

} // namespace

DescriptorLender::DescriptorLender(std::function<std::size_t()> giveBack)
    : giveBack_(std::move(giveBack)) {
    Lenders& lenders = AllLenders();
    const std::lock_guard guard(lenders.lock);
    lenders.registered.push_back(this);
}

DescriptorLender::~DescriptorLender() {
    Lenders& lenders = AllLenders();
    const std::lock_guard guard(lenders.lock);
    std::erase(lenders.registered, this);
}

bool RelieveDescriptorShortage() {
    Lenders& lenders = AllLenders();
    const std::lock_guard guard(lenders.lock);
    return std::any_of(lenders.registered.begin(), lenders.registered.end(),
                       [](DescriptorLender* lender) { return lender->giveBack_() > 0; });
}

} // namespace portico::platform
