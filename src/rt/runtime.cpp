#include "rt/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <condition_variable>
#include <system_error>

#include <pthread.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/panic.hpp"

namespace vqt::rt {

namespace detail {

struct TaskState {
    using Strand = asio::strand<asio::io_context::executor_type>;
    TaskState(std::string n, Strand s) : name(std::move(n)), strand(std::move(s)) {}

    const std::string name;
    // Guarded by mutex. Reset when the runtime goes away: a strand must not
    // outlive its io_context, but handles may.
    std::optional<Strand> strand;

    asio::cancellation_signal signal;  // used on `strand` only
    bool ended_on_strand = false;      // used on `strand` only
    std::atomic<bool> abort_requested{false};

    std::mutex mutex;
    std::optional<TaskOutcome> outcome;  // guarded by mutex; set once
    WaitQueue joiners;                   // guarded by mutex
    std::condition_variable ended;       // with mutex, for blocking waits

    void finish(TaskOutcome result) {
        std::lock_guard lock(mutex);
        if (outcome) return;
        outcome = std::move(result);
        joiners.wake_all();
        ended.notify_all();
    }

    // The io_context is being torn down with the task still suspended: the
    // task ends as cancelled; joiners of the same runtime are being torn down
    // too and are dropped without resuming.
    void finish_in_teardown() {
        std::list<std::shared_ptr<WaitNode>> dropped;
        {
            std::lock_guard lock(mutex);
            if (!outcome) outcome = TaskOutcome{TaskEnd::cancelled, {}};
            dropped = joiners.take_all_unresumed();
            ended.notify_all();
        }
    }
};

}  // namespace detail

namespace {

bool is_operation_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// The completion of a task's co_spawn. Runs on the task's strand. When the
// io_context is destroyed with the task still suspended, the handler is
// destroyed without being called: the task then counts as cancelled.
class TaskCompletion {
public:
    explicit TaskCompletion(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    TaskCompletion(TaskCompletion&& other) noexcept : state_(std::move(other.state_)) {}
    TaskCompletion& operator=(TaskCompletion&&) = delete;
    ~TaskCompletion() {
        if (state_) state_->finish_in_teardown();
    }

    void operator()(std::exception_ptr error) {
        auto state = std::move(state_);
        state->ended_on_strand = true;
        TaskOutcome outcome;
        if (!error) {
            outcome.end = TaskEnd::completed;
        } else if (state->abort_requested.load() && is_operation_aborted(error)) {
            outcome.end = TaskEnd::cancelled;
        } else {
            outcome.end = TaskEnd::panicked;
            outcome.panic_message = report_escaped_exception(error);
        }
        state->finish(std::move(outcome));
    }

private:
    std::shared_ptr<detail::TaskState> state_;
};

asio::awaitable<void> task_body(std::shared_ptr<detail::TaskState> state, asio::awaitable<void> task) {
    if (state->abort_requested.load()) detail::throw_cancelled();  // aborted before it first ran
    co_await std::move(task);
}

thread_local Runtime* t_current_runtime = nullptr;

void name_this_thread(const std::string& name) {
    set_current_thread_name(name);
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
}

}  // namespace

// ---- TaskHandle ----------------------------------------------------------------

const std::string& TaskHandle::name() const noexcept {
    static const std::string empty;
    return state_ ? state_->name : empty;
}

void TaskHandle::abort() const {
    if (!state_) return;
    if (state_->abort_requested.exchange(true)) return;
    std::optional<detail::TaskState::Strand> strand;
    {
        std::lock_guard lock(state_->mutex);
        strand = state_->strand;
    }
    if (!strand) return;  // the runtime is gone
    asio::post(*strand, [state = state_] {
        if (!state->ended_on_strand) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
}

asio::awaitable<TaskOutcome> TaskHandle::join() const {
    if (!state_) co_return TaskOutcome{TaskEnd::cancelled, {}};
    auto state = state_;
    auto r = co_await detail::wait_on(state->mutex, state->joiners, std::nullopt,
                                      [s = state.get()] { return s->outcome.has_value(); });
    if (r == detail::WaitResult::cancelled) detail::throw_cancelled();
    std::lock_guard lock(state->mutex);
    co_return *state->outcome;
}

asio::awaitable<std::optional<TaskOutcome>> TaskHandle::join_until(Deadline deadline) const {
    if (!state_) co_return TaskOutcome{TaskEnd::cancelled, {}};
    auto state = state_;
    auto r = co_await detail::wait_on(state->mutex, state->joiners, deadline,
                                      [s = state.get()] { return s->outcome.has_value(); });
    if (r == detail::WaitResult::cancelled) detail::throw_cancelled();
    std::lock_guard lock(state->mutex);
    co_return state->outcome;  // empty when timed out
}

std::optional<TaskOutcome> TaskHandle::wait_until(Deadline deadline) const {
    if (!state_) return TaskOutcome{TaskEnd::cancelled, {}};
    std::unique_lock lock(state_->mutex);
    state_->ended.wait_until(lock, deadline, [&] { return state_->outcome.has_value(); });
    return state_->outcome;
}

// ---- Runtime ---------------------------------------------------------------------

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {
    if (options_.worker_threads == 0) options_.worker_threads = 1;
}

Runtime::~Runtime() {
    stop();
    std::vector<std::weak_ptr<detail::TaskState>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (auto& weak : tasks) {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->strand.reset();
        }
    }
}

void Runtime::start() {
    std::lock_guard lock(mutex_);
    if (started_ || stopped_) return;
    started_ = true;
    work_.emplace(io_.get_executor());
    for (std::size_t i = 0; i < options_.worker_threads; ++i) {
        workers_.emplace_back([this] {
            install_thread_signal_stack();
            name_this_thread(options_.thread_name);
            t_current_runtime = this;
            detail::set_thread_resume_gate(resume_gate_.gate);
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                    // A handler threw: a bug somewhere below a task boundary. Report and go on.
                    report_escaped_exception(std::current_exception());
                }
            }
        });
    }
}

void Runtime::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        work_.reset();
        workers.swap(workers_);
    }
    io_.stop();
    for (auto& t : workers) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();  // stopping from inside: cannot join ourselves
        else t.join();
    }
}

bool Runtime::running() const {
    std::lock_guard lock(mutex_);
    return started_ && !stopped_;
}

TaskHandle Runtime::spawn_task(std::string name, asio::awaitable<void> task) {
    auto state = std::make_shared<detail::TaskState>(std::move(name), asio::make_strand(io_));
    {
        std::lock_guard lock(mutex_);
        if (tasks_.size() >= prune_at_) {
            std::erase_if(tasks_, [](const auto& w) { return w.expired(); });
            prune_at_ = std::max<std::size_t>(64, tasks_.size() * 2);
        }
        tasks_.push_back(state);
    }
    asio::co_spawn(*state->strand, task_body(state, std::move(task)),
                   asio::bind_cancellation_slot(state->signal.slot(), TaskCompletion(state)));
    return TaskHandle(std::move(state));
}

std::size_t Runtime::unfinished_tasks(std::string_view name_prefix) const {
    std::vector<std::shared_ptr<detail::TaskState>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : tasks_) {
            if (auto state = weak.lock(); state && state->name.starts_with(name_prefix)) live.push_back(std::move(state));
        }
    }
    std::size_t count = 0;
    for (const auto& state : live) {
        std::lock_guard lock(state->mutex);
        count += !state->outcome.has_value();
    }
    return count;
}

Runtime& Runtime::process() {
    // One thread runs every task: tasks never block (blocking work goes to the
    // blocking pool), and a server request crosses several tasks on its way to
    // the card and back. With more threads each hand-over between tasks wakes
    // an idle thread on another CPU, which costs more than the work itself
    // (bench/relay: about 0.4 ms of the application's own time per APDU with
    // four threads, about 0.2 ms with one).
    static Runtime runtime([] {
        RuntimeOptions o;
        o.worker_threads = 1;
        return o;
    }());
    runtime.start();
    return runtime;
}

Runtime* Runtime::current() noexcept { return t_current_runtime; }

TaskHandle spawn_task(std::string name, asio::awaitable<void> task) {
    Runtime* runtime = Runtime::current();
    return (runtime ? *runtime : Runtime::process()).spawn_task(std::move(name), std::move(task));
}

asio::awaitable<void> sleep_until(Deadline deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

}  // namespace vqt::rt
