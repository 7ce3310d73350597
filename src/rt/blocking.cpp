#include "rt/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>

namespace vqt::rt {

struct BlockingPool::Job {
    std::move_only_function<void()> run;  // emptied when a thread takes it
    bool counted = false;                 // guarded by State::mutex: holds one of the max_running places
    bool abandoned = false;               // guarded by State::mutex: counts no more, now or when it starts
};

struct BlockingPool::State {
    BlockingTimings timings;
    BlockingLimits limits;
    std::string thread_name;
    ThreadStarter start_thread;

    std::mutex mutex;
    std::condition_variable work_ready;   // with mutex: a job may run now, or the pool stops
    std::condition_variable thread_ended; // with mutex: `threads` went down
    std::deque<std::shared_ptr<Job>> jobs;  // guarded by mutex; waiting, in arrival order
    std::size_t threads = 0;   // guarded by mutex; live threads
    std::size_t idle = 0;      // guarded by mutex; threads waiting for a job
    std::size_t starting = 0;  // guarded by mutex; threads started that have not looked for a job yet
    std::size_t running = 0;   // guarded by mutex; jobs that hold a place
    bool stopping = false;     // guarded by mutex

    // Under mutex: the first waiting job may start now.
    bool job_may_start() const { return !jobs.empty() && running < limits.max_running; }
};

namespace {

// The pool and job of the calling pool thread (for current_job_waits).
struct CurrentJob {
    std::shared_ptr<BlockingPool::State> state;
    BlockingPool::Job* job = nullptr;  // guarded by state->mutex
};
thread_local CurrentJob t_current;

std::expected<void, std::string> start_std_thread(std::move_only_function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<bool, std::string> wake_or_grow(const std::shared_ptr<BlockingPool::State>& s);

void worker_loop(std::shared_ptr<BlockingPool::State> s) {
    install_thread_signal_stack();
    set_current_thread_name(s->thread_name);
    pthread_setname_np(pthread_self(), s->thread_name.substr(0, 15).c_str());
    t_current.state = s;
    std::unique_lock lock(s->mutex);
    --s->starting;
    for (;;) {
        if (s->job_may_start()) {
            auto job = std::move(s->jobs.front());
            s->jobs.pop_front();
            if (!job->abandoned) {
                job->counted = true;
                ++s->running;
            }
            // Jobs behind this one that may start too (an abandoned job took
            // no place) need threads of their own.
            const auto grown = wake_or_grow(s);
            auto run = std::move(job->run);
            t_current.job = job.get();
            lock.unlock();
            if (grown && *grown) s->work_ready.notify_one();
            run();  // jobs do not throw: spawn_blocking catches what its function throws
            run = nullptr;
            lock.lock();
            t_current.job = nullptr;
            if (job->counted) {
                job->counted = false;
                --s->running;
            }
            continue;
        }
        if (s->stopping) break;
        ++s->idle;
        bool woke = s->work_ready.wait_for(lock, s->timings.idle_exit,
                                           [&] { return s->job_may_start() || s->stopping; });
        --s->idle;
        if (!woke) break;  // idle for too long
    }
    t_current = {};
    --s->threads;
    s->thread_ended.notify_all();
}

// Under the mutex, after a job was queued or a place became free: finds an
// idle thread or starts one, so that every job that may start has a thread
// on its way. True when an idle thread is to be woken: the caller notifies
// `work_ready` once it has unlocked the mutex, so that the woken thread does
// not block at once on the mutex it still holds (two context switches per
// job). Nothing is lost by notifying late: the job is queued under the mutex,
// and an idle thread waits with the predicate, so a thread that leaves its
// wait before the notification (time-out, spurious wake-up) still takes the
// job, and a notification that finds the job taken wakes a thread that waits
// again. Fails only when a needed thread could not be started.
std::expected<bool, std::string> wake_or_grow(const std::shared_ptr<BlockingPool::State>& s) {
    const std::size_t free_places = s->limits.max_running > s->running ? s->limits.max_running - s->running : 0;
    const std::size_t wanted = std::min(s->jobs.size(), free_places);
    if (wanted == 0) return false;
    const bool wake = s->idle > 0;
    if (s->idle + s->starting >= wanted) return wake;
    ++s->threads;
    ++s->starting;
    auto started = s->start_thread([s] { worker_loop(s); });
    if (!started) {
        --s->threads;
        --s->starting;
        return std::unexpected(fmt::format("cannot start a thread for blocking work: {}", started.error()));
    }
    return wake;
}

// Under the mutex: `job` no longer holds a place. True when the caller is
// to notify `work_ready` after unlocking (see wake_or_grow).
bool release_place(const std::shared_ptr<BlockingPool::State>& s, BlockingPool::Job& job) {
    if (!job.counted) return false;
    job.counted = false;
    --s->running;
    // The jobs behind it keep their place in the queue if no thread can be
    // started now; a thread that finishes its job takes them.
    const auto grown = wake_or_grow(s);
    return grown && *grown;
}

}  // namespace

BlockingPool::BlockingPool(BlockingTimings timings, std::string thread_name, BlockingLimits limits,
                           ThreadStarter start_thread)
    : state_(std::make_shared<State>()) {
    state_->timings = timings;
    state_->limits = limits;
    state_->limits.max_running = std::max<std::size_t>(state_->limits.max_running, 1);
    state_->thread_name = std::move(thread_name);
    state_->start_thread = start_thread ? std::move(start_thread) : ThreadStarter(start_std_thread);
}

BlockingPool::~BlockingPool() { stop_threads(); }

void BlockingPool::stop_threads() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work_ready.notify_all();
    state_->thread_ended.wait_for(lock, state_->timings.destructor_wait, [&] { return state_->threads == 0; });
    // Threads still busy finish on their own; each holds the shared state.
}

std::expected<BlockingPool::Ticket, std::string> BlockingPool::submit(std::move_only_function<void()> job) {
    auto entry = std::make_shared<Job>();
    std::unique_lock lock(state_->mutex);
    // Queued jobs that have a free place are only waiting for their thread to start.
    const auto& limits = state_->limits;
    const std::size_t free_places = limits.max_running > state_->running ? limits.max_running - state_->running : 0;
    if (state_->jobs.size() >= limits.max_queued + free_places) {
        lock.unlock();
        return std::unexpected(fmt::format("the pool for blocking work is full ({} jobs waiting)", limits.max_queued));
    }
    entry->run = std::move(job);
    state_->jobs.push_back(entry);
    auto grown = wake_or_grow(state_);
    if (!grown) {
        // Nothing could take the job now: refuse it rather than leave it
        // waiting for a thread that may never come. It is the last one queued.
        state_->jobs.pop_back();
        lock.unlock();
        entry->run = nullptr;  // its captures go outside the pool's lock
        return std::unexpected(std::move(grown.error()));
    }
    lock.unlock();
    if (*grown) state_->work_ready.notify_one();
    return Ticket(state_, std::move(entry));
}

void BlockingPool::Ticket::abandon() const {
    if (!state_ || !job_) return;
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        job_->abandoned = true;
        wake = release_place(state_, *job_);
    }
    if (wake) state_->work_ready.notify_one();
}

void BlockingPool::current_job_waits() {
    auto state = t_current.state;
    if (!state) return;
    bool wake = false;
    {
        std::lock_guard lock(state->mutex);
        if (auto* job = t_current.job) wake = release_place(state, *job);
    }
    if (wake) state->work_ready.notify_one();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

std::size_t BlockingPool::running_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

std::size_t BlockingPool::queued_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->jobs.size();
}

BlockingPool& BlockingPool::process() {
    // The pool itself is never destroyed: the process runtime's tasks may
    // submit until its workers are joined at exit, and statics are destroyed
    // in no order we control (a pool first used from a task would go before
    // the runtime). Where a static pool would have been destroyed, exit still
    // waits a bounded time for its busy threads, so that jobs about to end do
    // so before the statics they use are gone.
    static auto* pool = new BlockingPool;
    static const struct StopAtExit {
        ~StopAtExit() { pool->stop_threads(); }
    } stop_at_exit;
    return *pool;
}

void return_freed_memory() {
    (void)BlockingPool::process().submit([] { ::malloc_trim(0); });
}

}  // namespace vqt::rt
