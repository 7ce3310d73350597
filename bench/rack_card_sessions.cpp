// One full rack of card sessions against the real broker (tests/harness/mqtt),
// in one process, on the process runtime (one worker thread, as the product):
//
//   BM_FullRack   a card set of 240 registered cards is applied to a linked
//                 rack; the time runs from the set until every card's row is
//                 online (its session has its CONNACK). Beside it, measured
//                 in the same run: resident memory and thread count just
//                 before the set (no sessions) and once all are connected.
//                 After each repetition every session is stopped and the
//                 broker has seen every card leave.
//
// Counters: connect_ms (also the iteration time), kib_per_session
// ((RSS with sessions - RSS without) / 240; free memory is handed back with
// malloc_trim before each round, so rounds after the first are comparable),
// threads_before, threads_after (the growth is the blocking pool, which
// runs the DNS lookups and TCP connects and grows on demand up to its bound).
// Repetitions give median, mean and spread (stddev; min and max are in the
// individual rows). Targets: all connected within 2 s, at most 40 KiB per
// session, no thread per session.
//
//     build/test/bench/bench_rack_card_sessions
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "broker_fixture.hpp"
#include "com_port/cards/card_set.hpp"
#include "com_port/cards/sessions.hpp"
#include "com_port/discovery.hpp"
#include "com_port/links.hpp"
#include "com_port/state.hpp"
#include "config/cache.hpp"
#include "rt/runtime.hpp"
#include "test_client.hpp"

namespace {

using namespace vqt;
using namespace std::chrono_literals;

constexpr int CARDS = 240;

// A rack port that is never spoken to (the sessions only connect here).
class IdlePort final : public platform::serial::Port {
public:
    std::uint64_t key() const noexcept override { return reinterpret_cast<std::uintptr_t>(this); }
    const std::string& name() const noexcept override { return name_; }
    platform::serial::Expected<std::size_t> bytes_to_read() override { return std::size_t{0}; }
    platform::serial::Expected<std::size_t> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
    platform::serial::Expected<void> set_timeout(std::chrono::milliseconds) override { return {}; }
    platform::serial::Expected<void> write_all(std::span<const std::uint8_t>) override { return {}; }
    platform::serial::Expected<void> flush() override { return {}; }

private:
    std::string name_ = "/dev/bench-rack";
};

std::string card_number(int i) { return fmt::format("BENCH{:011d}", i); }
std::string iccid(int i) { return fmt::format("{:016X}", 0xB000000000000000ULL + static_cast<unsigned>(i)); }

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

int thread_count() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

int online_rows(const std::string& rack_id) {
    int n = 0;
    for (const auto& row : com_port::state::snapshot()[rack_id]) n += row.online == true;
    return n;
}

template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void BM_FullRack(benchmark::State& state) {
    test::raise_fd_limit();
    auto broker = test::MqttBroker::start();
    if (!broker) return state.SkipWithError(broker.error().c_str());
    auto tester = test::MqttTestClient::connect((*broker)->port());
    if (!tester) return state.SkipWithError(tester.error().c_str());

    config::types::ConfigurationFile file;
    file.server = config::types::ServerConfig{fmt::format("127.0.0.1:{}", (*broker)->port()), false, {}, {}};
    com_port::cards::card_set::CardSet set;
    for (int i = 0; i < CARDS; ++i) {
        config::types::CardConfig card;
        card.iccid = iccid(i);
        file.cards[card_number(i)] = card;
        set.push_back({static_cast<std::uint16_t>(i + 1), iccid(i)});
    }
    config::cache::load_config_to_cache(file);

    auto& runtime = rt::Runtime::process();
    com_port::discovery::RackInfo info;
    info.port = "/dev/bench-rack";
    info.serial = "SC0240";
    info.manufacturer = "Lisle Design Ltd";
    info.product = "Smart Card Rack";
    com_port::on_rack_connected(info, std::make_unique<IdlePort>());
    const std::string rack_id = info.rack_id();
    auto linked = com_port::linked_rack(rack_id);
    if (!linked) return state.SkipWithError("the rack did not link");

    for (auto _ : state) {
        // The previous round's sessions are gone; their freed memory goes
        // back to the system, so each round starts from the same footing.
        std::this_thread::sleep_for(300ms);
        malloc_trim(0);
        const long rss_before = rss_kib();
        const int threads_before = thread_count();

        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> applied{false};
        runtime.spawn_task("bench_cards_set", [](auto set, std::string rack, auto port,
                                                 std::atomic<bool>& done) -> asio::awaitable<void> {
            co_await com_port::cards::card_set::apply_cards_set(std::nullopt, std::move(set), rack, "RACK |",
                                                                 std::move(port));
            done = true;
        }(set, rack_id, linked->port, applied));
        const bool all = wait_until([&] { return online_rows(rack_id) == CARDS; }, 30s);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!all || !applied) {
            state.SkipWithError(fmt::format("only {} of {} sessions connected", online_rows(rack_id), CARDS).c_str());
            break;
        }
        const long rss_after = rss_kib();
        const int threads_after = thread_count();

        const double seconds = std::chrono::duration<double>(elapsed).count();
        state.SetIterationTime(seconds);
        state.counters["connect_ms"] = seconds * 1000.0;
        state.counters["kib_per_session"] = static_cast<double>(rss_after - rss_before) / CARDS;
        state.counters["threads_before"] = threads_before;
        state.counters["threads_after"] = threads_after;

        com_port::cards::sessions::stop_all_rack_cards();
        // Every card has left the broker before the next round.
        for (int i = 0; i < CARDS; ++i) {
            if (!(*tester)->wait_message(fmt::format("from/{}/$disconnected", card_number(i)), 10s)) {
                state.SkipWithError("a session did not leave the broker");
                break;
            }
        }
    }
    com_port::stop_all_racks();
}
BENCHMARK(BM_FullRack)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
