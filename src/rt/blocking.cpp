#include "rt/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include <pthread.h>

namespace vqt::rt {

struct BlockingPool::State {
    BlockingTimings timings;
    std::string thread_name;

    std::mutex mutex;
    std::condition_variable work_ready;   // with mutex: a job arrived or the pool stops
    std::condition_variable thread_ended; // with mutex: `threads` went down
    std::deque<std::move_only_function<void()>> jobs;  // guarded by mutex
    std::size_t threads = 0;  // guarded by mutex; live threads
    std::size_t idle = 0;     // guarded by mutex; threads waiting for a job
    bool stopping = false;    // guarded by mutex
};

namespace {

void worker_loop(std::shared_ptr<BlockingPool::State> s) {
    set_current_thread_name(s->thread_name);
    pthread_setname_np(pthread_self(), s->thread_name.substr(0, 15).c_str());
    std::unique_lock lock(s->mutex);
    for (;;) {
        if (!s->jobs.empty()) {
            auto job = std::move(s->jobs.front());
            s->jobs.pop_front();
            lock.unlock();
            job();  // jobs do not throw: spawn_blocking catches what its function throws
            job = nullptr;
            lock.lock();
            continue;
        }
        if (s->stopping) break;
        ++s->idle;
        bool woke = s->work_ready.wait_for(lock, s->timings.idle_exit,
                                           [&] { return !s->jobs.empty() || s->stopping; });
        --s->idle;
        if (!woke) break;  // idle for too long
    }
    --s->threads;
    s->thread_ended.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(BlockingTimings timings, std::string thread_name) : state_(std::make_shared<State>()) {
    state_->timings = timings;
    state_->thread_name = std::move(thread_name);
}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work_ready.notify_all();
    state_->thread_ended.wait_for(lock, state_->timings.destructor_wait, [&] { return state_->threads == 0; });
    // Threads still busy finish on their own; each holds the shared state.
}

void BlockingPool::submit(std::move_only_function<void()> job) {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // Every queued job needs a thread of its own: an idle one, or a new one.
    if (state_->idle >= state_->jobs.size()) {
        state_->work_ready.notify_one();
        return;
    }
    ++state_->threads;
    std::thread(worker_loop, state_).detach();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

BlockingPool& BlockingPool::process() {
    static BlockingPool pool;
    return pool;
}

}  // namespace vqt::rt
