#include "rt/detail/wait_queue.hpp"

#include <atomic>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace vqt::rt::detail {

void WaitQueue::push(const std::shared_ptr<WaitNode>& node) {
    node->queue = this;
    node->pos = nodes_.insert(nodes_.end(), node);
}

std::pair<Completion, DeadlineTimer> WaitQueue::settle(WaitNode& node) {
    if (!node.pending.load(std::memory_order_relaxed)) return {};
    node.pending.store(false, std::memory_order_release);
    // The timer is not destroyed here: this may be a thread that is not its
    // runtime's, and the runtime may be gone (see make_completion).
    std::pair<Completion, DeadlineTimer> taken{std::move(node.complete), std::move(node.timer)};
    if (node.queue) {
        WaitQueue* queue = node.queue;
        node.queue = nullptr;
        queue->nodes_.erase(node.pos);  // may drop the last queue reference; `node` stays alive through the caller's
    }
    return taken;
}

void WaitQueue::resolve(WaitNode& node, WaitResult result) {
    if (auto [complete, timer] = settle(node); complete) complete(result, std::move(timer));
}

bool WaitQueue::wake_one() {
    if (nodes_.empty()) return false;
    std::shared_ptr<WaitNode> node = nodes_.front();
    resolve(*node, WaitResult::woken);
    return true;
}

WaitQueue::Resumption WaitQueue::take_one() {
    if (nodes_.empty()) return {};
    std::shared_ptr<WaitNode> node = nodes_.front();
    auto [complete, timer] = settle(*node);
    return Resumption(std::move(complete), std::move(timer));
}

std::size_t WaitQueue::wake_all() {
    std::size_t n = 0;
    while (!nodes_.empty()) {
        std::shared_ptr<WaitNode> node = nodes_.front();
        resolve(*node, WaitResult::woken);
        ++n;
    }
    return n;
}

std::list<std::shared_ptr<WaitNode>> WaitQueue::take_all_unresumed() {
    for (auto& node : nodes_) {
        node->pending.store(false, std::memory_order_release);
        node->queue = nullptr;
    }
    return std::move(nodes_);
}

namespace {

thread_local std::shared_ptr<ResumeGate> t_resume_gate;
std::atomic<AfterGatedPost> g_after_gated_post{nullptr};

// Waiters resolved after their runtime went: neither resumable nor
// destructible (their strand's service is gone). Kept reachable so that the
// leak checker does not count them; never destroyed, as the list itself.
struct KeptWaiters {
    std::mutex mutex;
    std::vector<void*> kept;  // guarded by mutex; never freed
};
KeptWaiters& kept_waiters() {
    static auto* kept = new KeptWaiters;
    return *kept;
}

// A handler and its deadline timer: both belong to the destroyed io_context.
template <class Handler>
void keep_after_close(Handler&& h, DeadlineTimer timer) {
    using Kept = std::pair<std::decay_t<Handler>, DeadlineTimer>;
    auto& k = kept_waiters();
    std::lock_guard lock(k.mutex);
    k.kept.push_back(new Kept(std::move(h), std::move(timer)));
}

template <class Handler>
void post_resumption(Handler& h, WaitResult result) {
    // The executor copy goes at the end of this scope: inside the gate when there is one.
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), result]() mutable {
        // Drop our cancellation handler before resuming: the coroutine's
        // next operation installs its own.
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(result);
    });
}

template <class Handler>
Completion make_completion(Handler handler) {
    return [h = std::move(handler), gate = t_resume_gate](WaitResult result, DeadlineTimer timer) mutable {
        // On the runtime's own workers the runtime cannot go while we post.
        if (!gate || gate == t_resume_gate) {
            timer.reset();  // cancels its wait; its handler then sees operation_aborted
            post_resumption(h, result);
            return;
        }
        std::lock_guard lock(gate->mutex);
        if (!gate->open) {
            keep_after_close(std::move(h), std::move(timer));
            return;
        }
        timer.reset();
        post_resumption(h, result);
        if (auto hook = g_after_gated_post.load(std::memory_order_relaxed)) hook();
    };
}

struct WaitInitiation {
    std::mutex* mutex;
    WaitQueue* queue;
    std::optional<Deadline> deadline;
    std::function<bool()> ready_now;

    template <class Handler>
    void operator()(Handler handler) {
        std::unique_lock lock(*mutex);
        if (ready_now && ready_now()) {
            lock.unlock();
            make_completion(std::move(handler))(WaitResult::woken, nullptr);
            return;
        }
        if (deadline && *deadline <= Clock::now()) {
            lock.unlock();
            make_completion(std::move(handler))(WaitResult::timed_out, nullptr);
            return;
        }
        auto node = std::make_shared<WaitNode>();
        node->mutex = mutex;
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        node->complete = make_completion(std::move(handler));
        queue->push(node);
        if (deadline) {
            node->timer = std::make_unique<asio::steady_timer>(ex, *deadline);
            node->timer->async_wait([node](const std::error_code& ec) {
                if (ec || !node->pending.load(std::memory_order_acquire)) return;
                std::lock_guard l(*node->mutex);
                WaitQueue::resolve(*node, WaitResult::timed_out);
            });
        }
        if (slot.is_connected()) {
            // Cancellation signals are emitted on the waiting task's strand.
            slot.assign([weak = std::weak_ptr<WaitNode>(node)](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                auto node = weak.lock();
                if (!node || !node->pending.load(std::memory_order_acquire)) return;
                std::lock_guard l(*node->mutex);
                WaitQueue::resolve(*node, WaitResult::cancelled);
            });
        }
    }
};

}  // namespace

asio::awaitable<WaitResult> wait_on(std::mutex& mutex, WaitQueue& queue, std::optional<Deadline> deadline,
                                    std::function<bool()> ready_now) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(WaitResult)>(
        WaitInitiation{&mutex, &queue, deadline, std::move(ready_now)}, asio::use_awaitable);
}

void set_thread_resume_gate(std::shared_ptr<ResumeGate> gate) { t_resume_gate = std::move(gate); }

void close_resume_gate(ResumeGate& gate) {
    std::lock_guard lock(gate.mutex);
    gate.open = false;
}

std::size_t waiters_kept_after_close() {
    auto& k = kept_waiters();
    std::lock_guard lock(k.mutex);
    return k.kept.size();
}

void set_after_gated_post(AfterGatedPost hook) { g_after_gated_post.store(hook, std::memory_order_relaxed); }

void throw_cancelled() {
    throw asio::system_error(asio::error::operation_aborted, "cancelled");
}

}  // namespace vqt::rt::detail
