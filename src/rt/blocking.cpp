#include "rt/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>

namespace vqt::rt {

struct BlockingPool::Job {
    std::move_only_function<void()> run;  // emptied when a thread takes it
    bool counted = false;                 // guarded by State::mutex: holds one of the max_running places
    bool abandoned = false;               // guarded by State::mutex: counts no more, now or when it starts
};

// One idle thread's wake-up: the thread waits on its own condition
// variable, so that the pool chooses which idle thread takes the next job.
// Shared with the waker, which may notify after the thread went on.
struct Idler {
    std::condition_variable cv;  // with State::mutex
    bool woken = false;          // guarded by State::mutex: a job waits for this thread (or the pool stops)
};

struct BlockingPool::State {
    BlockingTimings timings;
    BlockingLimits limits;
    std::string thread_name;
    ThreadStarter start_thread;

    std::mutex mutex;
    std::condition_variable thread_ended; // with mutex: `threads` went down
    std::deque<std::shared_ptr<Job>> jobs;  // guarded by mutex; waiting, in arrival order
    // Guarded by mutex: the idle threads not yet woken, the one that went
    // idle last on top. A job wakes the top one: the thread that was busy
    // most recently (its stack and caches are warm), while those below sleep
    // on and end after `idle_exit`. Woken in arrival order, every idle
    // thread would take a job in turn, and a job every few seconds would keep
    // all the threads a burst had started alive for good.
    std::vector<std::shared_ptr<Idler>> idlers;
    std::size_t threads = 0;   // guarded by mutex; live threads
    std::size_t idle = 0;      // guarded by mutex; threads waiting for a job (woken or not)
    std::size_t waking = 0;    // guarded by mutex; threads woken that have not looked for a job yet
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

// The idle thread to notify once the pool's lock is released (none: nothing to do).
using Wake = std::shared_ptr<Idler>;

std::expected<Wake, std::string> wake_or_grow(const std::shared_ptr<BlockingPool::State>& s);

void notify(const std::expected<Wake, std::string>& wake) {
    if (wake && *wake) (*wake)->cv.notify_one();
}

void worker_loop(std::shared_ptr<BlockingPool::State> s) {
    install_thread_signal_stack();
    set_current_thread_name(s->thread_name);
    pthread_setname_np(pthread_self(), s->thread_name.substr(0, 15).c_str());
    t_current.state = s;
    auto idler = std::make_shared<Idler>();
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
            const auto wake = wake_or_grow(s);
            auto run = std::move(job->run);
            t_current.job = job.get();
            lock.unlock();
            notify(wake);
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
        s->idlers.push_back(idler);
        const bool woken =
            idler->cv.wait_for(lock, s->timings.idle_exit, [&] { return idler->woken || s->stopping; });
        --s->idle;
        if (idler->woken) {
            idler->woken = false;
            --s->waking;  // popped by its waker
        } else {
            std::erase(s->idlers, idler);
        }
        if (!woken) break;  // idle for too long
    }
    t_current = {};
    --s->threads;
    s->thread_ended.notify_all();
}

// Under the mutex, after a job was queued, taken or given a place: makes
// sure that every job that may start has a thread on its way. A thread
// already woken or starting covers one job each; for the next, the idle
// thread on top is woken, or, when none is idle, a thread is started, but
// only when no other is starting: a thread takes its job and then starts
// the next one, so a burst of short jobs grows the pool only while the
// threads that came meanwhile cannot keep up, and threads for jobs that
// block for long still come one after the other within a few milliseconds.
// Returns the idle thread to notify once the caller has unlocked the mutex,
// so that it does not block at once on the mutex the caller still holds.
// Nothing is lost by notifying late: the thread was chosen and marked under
// the mutex and waits with that predicate, and it is held alive by the
// returned pointer. Fails only when a needed thread could not be started.
std::expected<Wake, std::string> wake_or_grow(const std::shared_ptr<BlockingPool::State>& s) {
    const std::size_t free_places = s->limits.max_running > s->running ? s->limits.max_running - s->running : 0;
    const std::size_t wanted = std::min(s->jobs.size(), free_places);
    if (s->waking + s->starting >= wanted) return Wake{};
    if (!s->idlers.empty()) {
        Wake wake = std::move(s->idlers.back());
        s->idlers.pop_back();
        wake->woken = true;
        ++s->waking;
        return wake;
    }
    if (s->starting > 0) return Wake{};
    ++s->threads;
    ++s->starting;
    auto started = s->start_thread([s] { worker_loop(s); });
    if (!started) {
        --s->threads;
        --s->starting;
        return std::unexpected(fmt::format("cannot start a thread for blocking work: {}", started.error()));
    }
    return Wake{};
}

// Under the mutex: `job` no longer holds a place. Returns the idle thread
// the caller is to notify after unlocking (see wake_or_grow).
Wake release_place(const std::shared_ptr<BlockingPool::State>& s, BlockingPool::Job& job) {
    if (!job.counted) return Wake{};
    job.counted = false;
    --s->running;
    // The jobs behind it keep their place in the queue if no thread can be
    // started now; a thread that finishes its job takes them.
    auto wake = wake_or_grow(s);
    return wake ? std::move(*wake) : Wake{};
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
    for (const auto& idler : state_->idlers) idler->cv.notify_one();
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
    auto wake = wake_or_grow(state_);
    if (!wake) {
        // Nothing could take the job now: refuse it rather than leave it
        // waiting for a thread that may never come. It is the last one queued.
        state_->jobs.pop_back();
        lock.unlock();
        entry->run = nullptr;  // its captures go outside the pool's lock
        return std::unexpected(std::move(wake.error()));
    }
    lock.unlock();
    notify(wake);
    return Ticket(state_, std::move(entry));
}

void BlockingPool::Ticket::abandon() const {
    if (!state_ || !job_) return;
    Wake wake;
    {
        std::lock_guard lock(state_->mutex);
        job_->abandoned = true;
        wake = release_place(state_, *job_);
    }
    if (wake) wake->cv.notify_one();
}

void BlockingPool::current_job_waits() {
    auto state = t_current.state;
    if (!state) return;
    Wake wake;
    {
        std::lock_guard lock(state->mutex);
        if (auto* job = t_current.job) wake = release_place(state, *job);
    }
    if (wake) wake->cv.notify_one();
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
