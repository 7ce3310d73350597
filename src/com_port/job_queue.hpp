#pragma once
// The queue in front of one worker task of the rack side: a rack's request
// queue (the server's rack jobs, run one at a time) and a rack card's serial
// worker (its requests and link resets). Jobs come out in arrival order.
//
//   auto queue = std::make_shared<JobQueue<Job>>(JobQueue<Job>::Bounds{64});
//   JobSender<Job> sender(queue);                 // closes the queue when it goes
//   sender.send(job, bytes);                      // queued / full / closed
//   auto next = co_await queue->pop();            // the job, or closed once closed and empty
//
// Bounds: a queue holds at most `Bounds::jobs` waiting jobs and
// `Bounds::bytes` of what they carry (the job being worked on does not
// count), and the waiting jobs of every queue of the process together hold
// at most WAITING_JOBS_BUDGET bytes (`waiting_jobs_budget()`, each job
// counted with JOB_OVERHEAD on top of its bytes). A job that does not fit is
// refused at once (`Push::full`) and its sender answers it
// "request_queue_full". A queue with nothing waiting takes one job even when
// the budget is spent, so that a flood of other cards or racks never shuts
// out an idle one: the budget is exceeded by at most one job per queue. A job
// sent `unbounded` (a link reset) is always taken while the queue is open.
//
// Memory: once the budget has run empty after holding more than TRIM_AFTER
// bytes (a flood has drained), the allocator is asked on the blocking pool to
// give the freed heap back to the system; the freed requests lie scattered
// among live allocations, which keeps the allocator from returning them by
// itself.
//
// Ownership: a JobQueue is shared by its senders and its worker task; every
// member is safe from any thread and never blocks (`pop` waits as a task).
// Its counts sit behind a leaf mutex held for the counts only; the budget is
// a set of atomics. A refusal's place (`RefusalPlace`) and a job's charge on
// the budget are given back by their destructors, however the refusal or the
// job ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "rt/queue.hpp"

namespace vqt::com_port {

// What all rack and rack card queues of the process may hold together. The
// server sends a card's or a rack's next request only after the reply to the
// last one: 240 cards in use each have about 1 KiB waiting at most.
inline constexpr std::size_t WAITING_JOBS_BUDGET = 16 * 1024 * 1024;
// Counted per job beyond its bytes: the job and its place in the queue.
inline constexpr std::size_t JOB_OVERHEAD = 256;
// A drained budget that held more than this has the freed heap given back.
inline constexpr std::size_t TRIM_AFTER = 1024 * 1024;

// Bytes shared by many queues. Safe from any thread; never blocks.
class JobBudget {
public:
    // A share of the budget, given back when it goes. Move-only.
    class Charge {
    public:
        Charge(Charge&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
        Charge& operator=(Charge&& other) noexcept {
            if (this != &other) {
                give_back();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = std::exchange(other.bytes_, 0);
            }
            return *this;
        }
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge() { give_back(); }

    private:
        friend class JobBudget;
        Charge(JobBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        void give_back() noexcept {
            if (budget_) budget_->give_back(bytes_);
            budget_ = nullptr;
        }
        JobBudget* budget_;
        std::size_t bytes_;
    };

    // `on_drained` runs (on the thread that gave the last bytes back) when the
    // budget runs empty after having held more than `trim_after` bytes.
    JobBudget(std::size_t capacity, std::size_t trim_after, void (*on_drained)()) noexcept
        : capacity_(capacity), trim_after_(trim_after), on_drained_(on_drained) {}
    JobBudget(const JobBudget&) = delete;
    JobBudget& operator=(const JobBudget&) = delete;

    // `bytes` of the budget, or none when they do not fit.
    std::optional<Charge> take(std::size_t bytes) noexcept;
    // `bytes` even beyond the budget (a queue's one job that always fits).
    Charge take_anyway(std::size_t bytes) noexcept;

    std::size_t used() const noexcept { return used_.load(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    void taken(std::size_t now_used) noexcept;
    void give_back(std::size_t bytes) noexcept;

    const std::size_t capacity_;
    const std::size_t trim_after_;
    void (*const on_drained_)();
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> peak_{0};  // the most held since the budget was last empty
};

// The budget of every rack's and rack card's queue (WAITING_JOBS_BUDGET).
JobBudget& waiting_jobs_budget();

// Refusals of one queue waiting to be published at once, by default; beyond
// that a refusal is dropped (counted), so a flood faster than the connection
// takes the refusals cannot grow their backlog without bound.
inline constexpr std::size_t PENDING_REFUSALS_CAPACITY = 1024;

enum class JobPush : std::uint8_t { queued, full, closed };

template <class Job>
class JobQueue {
public:
    using Push = JobPush;
    struct Bounds {
        std::size_t jobs = 0;                                  // waiting jobs
        std::size_t bytes = std::numeric_limits<std::size_t>::max();  // their bytes
        std::size_t refusals = PENDING_REFUSALS_CAPACITY;      // refusals on their way
    };

    explicit JobQueue(Bounds bounds, JobBudget& budget = waiting_jobs_budget())
        : bounds_(bounds), budget_(budget) {}
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Queues a job that carries `bytes` (its topic and payload) unless the
    // queue is closed, its bounds are reached or the budget is spent.
    Push push(Job job, std::size_t bytes) {
        if (entries_.is_closed()) return Push::closed;
        std::optional<JobBudget::Charge> charge;
        {
            std::lock_guard lock(mutex_);
            if (jobs_ >= bounds_.jobs || bytes > bounds_.bytes - bytes_) return Push::full;
            if (jobs_ == 0) {
                charge.emplace(budget_.take_anyway(bytes + JOB_OVERHEAD));
            } else {
                charge = budget_.take(bytes + JOB_OVERHEAD);
                if (!charge) return Push::full;
            }
            ++jobs_;
            bytes_ += bytes;
        }
        if (entries_.push(Entry{std::move(job), bytes, true, std::move(charge)})) return Push::queued;
        std::lock_guard lock(mutex_);
        --jobs_;
        bytes_ -= bytes;
        return Push::closed;
    }
    // Queues a job outside every bound, unless the queue is closed.
    Push push_unbounded(Job job) {
        return entries_.push(Entry{std::move(job), 0, false, std::nullopt}) ? Push::queued : Push::closed;
    }

    // The next job (counted out of the bounds), or closed once closed and empty.
    asio::awaitable<std::expected<Job, rt::PopError>> pop() {
        auto entry = co_await entries_.pop();
        co_return taken(std::move(entry));
    }
    // The next job without waiting, or empty / closed.
    std::expected<Job, rt::PopError> try_pop() { return taken(entries_.try_pop()); }
    void close() { entries_.close(); }
    // Jobs waiting inside the bounds (not counting unbounded ones).
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return jobs_;
    }

    // What did not fit. An overflow runs from the first refused job until
    // a job is queued into a queue that has run empty (a flood that goes on
    // while the queue works off its jobs is one overflow): `note_refused`
    // counts a refusal and gives its number in the overflow (1: the first),
    // `note_unanswered` a refusal that could not be published; `end_overflow`
    // gives the counts of the overflow that ended (refused 0: there was none).
    struct Overflow {
        std::size_t refused = 0;
        std::size_t unanswered = 0;
    };
    std::size_t note_refused() noexcept { return overflow_refused_.fetch_add(1) + 1; }
    void note_unanswered() noexcept { overflow_unanswered_.fetch_add(1); }
    Overflow end_overflow() noexcept { return {overflow_refused_.exchange(0), overflow_unanswered_.exchange(0)}; }

    // A refusal's place until it is published or given up, given back when
    // it goes (move-only; from any thread, also after the queue has gone).
    class RefusalPlace {
    public:
        RefusalPlace(RefusalPlace&& other) noexcept = default;
        RefusalPlace& operator=(RefusalPlace&& other) noexcept {
            if (this != &other) {
                give_back();
                pending_ = std::move(other.pending_);
            }
            return *this;
        }
        RefusalPlace(const RefusalPlace&) = delete;
        RefusalPlace& operator=(const RefusalPlace&) = delete;
        ~RefusalPlace() { give_back(); }

    private:
        friend class JobQueue;
        explicit RefusalPlace(std::shared_ptr<std::atomic<std::size_t>> pending) : pending_(std::move(pending)) {}
        void give_back() noexcept {
            if (pending_) pending_->fetch_sub(1);
            pending_.reset();
        }
        std::shared_ptr<std::atomic<std::size_t>> pending_;
    };
    // None when `Bounds::refusals` are on their way already.
    std::optional<RefusalPlace> begin_refusal() noexcept {
        auto n = refusals_pending_->load();
        do {
            if (n >= bounds_.refusals) return std::nullopt;
        } while (!refusals_pending_->compare_exchange_weak(n, n + 1));
        return RefusalPlace(refusals_pending_);
    }
    std::size_t refusals_pending() const noexcept { return refusals_pending_->load(); }

private:
    struct Entry {
        Job job;
        std::size_t bytes = 0;
        bool counted = false;                     // inside the bounds
        std::optional<JobBudget::Charge> charge;  // given back when the entry goes
    };

    std::expected<Job, rt::PopError> taken(std::expected<Entry, rt::PopError> entry) {
        if (!entry) return std::unexpected(entry.error());
        if (entry->counted) {
            std::lock_guard lock(mutex_);
            --jobs_;
            bytes_ -= entry->bytes;
        }
        return std::move(entry->job);
    }

    const Bounds bounds_;
    JobBudget& budget_;
    mutable std::mutex mutex_;  // a leaf lock, held for the counts only
    std::size_t jobs_ = 0;      // guarded by mutex_; counted before they enter
    std::size_t bytes_ = 0;     // guarded by mutex_
    std::atomic<std::size_t> overflow_refused_{0};
    std::atomic<std::size_t> overflow_unanswered_{0};
    std::shared_ptr<std::atomic<std::size_t>> refusals_pending_ = std::make_shared<std::atomic<std::size_t>>(0);
    rt::UnboundedQueue<Entry> entries_;  // bounded by jobs_ (unbounded jobs aside)
};

// The sending end of a queue: the queue closes when the sender goes, so its
// worker ends after the last job. Move-only; `send` is safe from any thread.
template <class Job>
class JobSender {
public:
    explicit JobSender(std::shared_ptr<JobQueue<Job>> queue) : queue_(std::move(queue)) {}
    JobSender(JobSender&&) noexcept = default;
    JobSender& operator=(JobSender&& other) noexcept {
        if (this != &other) {
            if (queue_) queue_->close();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    JobSender(const JobSender&) = delete;
    JobSender& operator=(const JobSender&) = delete;
    ~JobSender() {
        if (queue_) queue_->close();
    }
    // `closed` when the worker has gone (or there is no queue); `full` when the job does not fit.
    JobPush send(Job job, std::size_t bytes) { return queue_ ? queue_->push(std::move(job), bytes) : JobPush::closed; }
    JobPush send_unbounded(Job job) { return queue_ ? queue_->push_unbounded(std::move(job)) : JobPush::closed; }
    const std::shared_ptr<JobQueue<Job>>& queue() const noexcept { return queue_; }

private:
    std::shared_ptr<JobQueue<Job>> queue_;
};

}  // namespace vqt::com_port
