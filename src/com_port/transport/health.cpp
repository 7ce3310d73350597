/*
 * Records how each port's I/O is going and answers whether a port is dead, must stop or may still
 * deliver a late reply. During an operation note_io_fault and note_io_ok set or clear a pending
 * mark, and finish_op then settles it into the failure count. Released ports and unsolicited
 * frames live in separate lists, each under its own mutex.
 */
#include "com_port/transport/health.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>

#include "rt/poison_mutex.hpp"

namespace vqt::com_port {

std::atomic<bool> SHUTTING_DOWN{false};

}  // namespace vqt::com_port

namespace vqt::com_port::transport::health {

namespace {

// Function-local statics are built on first use, and C++ makes that initialisation thread-safe.
rt::PoisonMutex<std::unordered_map<std::uint64_t, PortHealth>>& port_health() {
    static rt::PoisonMutex<std::unordered_map<std::uint64_t, PortHealth>> PORT_HEALTH;
    return PORT_HEALTH;
}

rt::PoisonMutex<std::vector<std::pair<std::uint64_t, std::weak_ptr<PortHandle>>>>& released_ports() {
    static rt::PoisonMutex<std::vector<std::pair<std::uint64_t, std::weak_ptr<PortHandle>>>> RELEASED_PORTS;
    return RELEASED_PORTS;
}

rt::PoisonMutex<std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>>>& unsolicited() {
    static rt::PoisonMutex<std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>>> UNSOLICITED;
    return UNSOLICITED;
}

template <class F>
void with_entry(std::uint64_t key, F&& change) {
    auto map = port_health().lock();
    // Uses find rather than operator[], so a late report from a task still running after the
    // unlink cannot bring the entry back. `change` runs under the lock.
    auto it = map->find(key);
    if (it != map->end()) change(it->second);
}

}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

void insert(std::uint64_t key) {
    auto map = port_health().lock();
    (*map)[key] = PortHealth{};
}

void remove(std::uint64_t key) {
    auto map = port_health().lock();
    map->erase(key);
}

std::optional<PortHealth> get(std::uint64_t key) {
    auto map = port_health().lock();
    auto it = map->find(key);
    if (it == map->end()) return std::nullopt;
    return it->second;
}

bool is_dead(std::uint64_t key) {
    auto h = get(key);
    // Three failed operations without a good read between them take the count through 1 and 2 to
    // 3, and only then is the port dead.
    return h && h->failed_ops > 2;
}

void note_io_ok(std::uint64_t key) {
    with_entry(key, [](PortHealth& h) {
        h.failed_ops = 0;
        h.fault_pending = false;
    });
}

void note_io_fault(std::uint64_t key) {
    with_entry(key, [](PortHealth& h) { h.fault_pending = true; });
}

void finish_op(std::uint64_t key) {
    with_entry(key, [](PortHealth& h) {
        // An operation without a pending fault leaves the count as it is: a silent one neither
        // adds a failure nor clears earlier ones. Several faults within one operation count once.
        if (!h.fault_pending) return;
        // Stops at the maximum, since wrapping to 0 would make a dead port look alive.
        if (h.failed_ops < std::numeric_limits<std::uint32_t>::max()) ++h.failed_ops;
        h.fault_pending = false;
    });
}

void mark_failed_envelope(std::uint64_t key) {
    with_entry(key, [](PortHealth& h) { h.last_error = Clock::now(); });
}

bool late_reply_possible(std::uint64_t key) {
    auto h = get(key);
    // With the default window, 9,999 ms after the failure still counts and 10,000 ms does not.
    // Successful reads do not clear last_error.
    return h && h->last_error && Clock::now() - *h->last_error < timings().late_reply_window;
}

void add_released(const SharedPort& port) {
    auto list = released_ports().lock();
    std::erase_if(*list, [](const auto& entry) { return entry.second.expired(); });
    // The weak pointer lets the list watch the handle without keeping it alive.
    list->emplace_back(port->key(), std::weak_ptr<PortHandle>(port));
}

bool must_stop(std::uint64_t key) {
    if (SHUTTING_DOWN.load(std::memory_order_acquire)) return true;
    auto list = released_ports().lock();
    // Expired entries may remain until the next add_released, so the key alone is not enough.
    return std::any_of(list->begin(), list->end(),
                       [key](const auto& entry) { return entry.first == key && !entry.second.expired(); });
}

void record_unsolicited(std::uint64_t key, std::vector<std::uint8_t> bytes) {
    auto list = unsolicited().lock();
    while (list->size() >= MAX_UNSOLICITED) list->pop_front();
    // Room was made first, so the list never exceeds the limit. The limit is shared, so one port's
    // frames can push out another's.
    list->emplace_back(key, std::move(bytes));
}

std::vector<std::vector<std::uint8_t>> take_unsolicited(std::uint64_t key) {
    std::vector<std::vector<std::uint8_t>> out;
    auto list = unsolicited().lock();
    for (auto it = list->begin(); it != list->end();) {
        if (it->first == key) {
            out.push_back(std::move(it->second));
            // erase returns the next element, so only the other branch advances. Frames of other
            // ports keep their order.
            it = list->erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

void remove_unsolicited(std::uint64_t key) {
    auto list = unsolicited().lock();
    std::erase_if(*list, [key](const auto& entry) { return entry.first == key; });
}

}  // namespace vqt::com_port::transport::health
