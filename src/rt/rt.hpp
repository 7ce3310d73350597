#pragma once
// The async runtime in one include. Everything runs on one asio::io_context
// (carried by one worker thread in the process runtime; tests may build
// runtimes with more), plus a pool for blocking work that grows on demand up
// to a limit of running jobs (abandoned jobs do not count), with a bounded queue.
//
//   rt::Runtime::process()                the process runtime (rt/runtime.hpp)
//   rt::spawn_task(name, awaitable)       start a task -> TaskHandle: abort(), is_finished(),
//                                         co_await join() / join_until(d), wait_until(d) (blocking)
//   rt::sleep_for(d) / sleep_until(t)     abortable timers
//   rt::spawn_blocking(f)                 run f on the blocking pool -> expected<R, BlockingError>
//   rt::spawn_blocking_with_timeout(f, d) same, gives up after d; f runs on (rt/blocking.hpp)
//   rt::AsyncMutex                        co_await lock() / try_lock() / lock_until(t); FIFO;
//                                         lock_blocking() for threads outside the runtime
//   rt::Notify                            notify_one() storing one wake-up; co_await wait() / wait_until(t)
//   rt::UnboundedQueue<T>                 push() never blocks; co_await pop() / pop_until(t); try_pop(); close()
//   rt::Watch<T>                          set() / get() / snapshot(); co_await changed(version) / changed_until
//   rt::panic(msg), rt::PoisonMutex<T>    broken invariants; a std::mutex that reports poisoning
//
// Rules that hold everywhere:
//   - every wait has a deadline form (`..._until(Deadline)` / `..._for(duration)`);
//   - when a task is aborted, whatever it waits on (timer, socket, a wait of
//     these primitives) throws asio::system_error(operation_aborted); the task
//     ends "cancelled". Do not swallow that error in a loop: let it unwind;
//     after an abort, every further co_await in that task throws at once;
//   - any other exception that leaves a task is a panic: reported once, never dropped;
//   - a primitive must outlive the waits on it; tasks are aborted and joined
//     before the objects they use go away.
//
// GCC 12 fault to steer around: a lambda expression written inside a co_await
// full-expression has its captures destroyed twice (shared_ptr counts go
// wrong, strings are freed twice). Bind such a lambda to a local first:
//     auto job = [card = card] { return card->transmit(apdu); };
//     auto r = co_await rt::spawn_blocking_with_timeout(std::move(job), 30s);
// Lambdas that capture only references, pointers or plain values are safe.

#include "rt/async_mutex.hpp"
#include "rt/blocking.hpp"
#include "rt/notify.hpp"
#include "rt/panic.hpp"
#include "rt/poison_mutex.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"
