#include "com_port/job_queue.hpp"

#include "rt/blocking.hpp"

namespace vqt::com_port {

std::optional<JobBudget::Charge> JobBudget::take(std::size_t bytes) noexcept {
    auto n = used_.load();
    do {
        if (bytes > capacity_ || n > capacity_ - bytes) return std::nullopt;
    } while (!used_.compare_exchange_weak(n, n + bytes));
    taken(n + bytes);
    return Charge(this, bytes);
}

JobBudget::Charge JobBudget::take_anyway(std::size_t bytes) noexcept {
    taken(used_.fetch_add(bytes) + bytes);
    return Charge(this, bytes);
}

void JobBudget::taken(std::size_t now_used) noexcept {
    auto peak = peak_.load();
    while (now_used > peak && !peak_.compare_exchange_weak(peak, now_used)) {
    }
}

void JobBudget::give_back(std::size_t bytes) noexcept {
    if (used_.fetch_sub(bytes) != bytes) return;
    // Empty now: a peak above the threshold was a flood that has drained.
    if (peak_.exchange(0) > trim_after_ && on_drained_) on_drained_();
}

JobBudget& waiting_jobs_budget() {
    // Never destroyed: charges may be given back while the process exits.
    static auto* budget = new JobBudget(WAITING_JOBS_BUDGET, TRIM_AFTER, &rt::return_freed_memory);
    return *budget;
}

}  // namespace vqt::com_port
