// Remote authentication relay, end to end, against its two unavoidable parts.
//
//   relay  the server publishes an APDU request on request/<id> to the card's
//          client and waits for response/<id>: broker -> application ->
//          PC/SC -> virtual card -> back -> broker
//   pcsc   a bare SCardTransmit of the same APDU to the same virtual card
//   mqtt   the same ping-pong through the same broker with a plain libmosquitto
//          client as the echo (QoS 1 both ways, as the relay)
//   client the ping-pong again with the application's own MQTT client
//          (vqt::mqtt::client on an Asio runtime of one worker, as in the
//          application) as the echo, in this process; a breakdown only, not
//          part of the overhead
//   base   with baseline builds named (below): the relay again through each
//          of those builds' kestrum-headless, serving a card of the rig
//
// The application's own overhead is relay - pcsc - mqtt, taken on the medians
// and on the 99th percentiles; the targets are printed next to it.
//
// The application side is the real program: kestrum-headless (test builds
// only) runs as a child with a temporary HOME whose config.yaml registers the
// card, the private pcscd of the PC/SC test rig and the test broker, so the
// request crosses the same start-up, reader sweep, card session, card layer
// and MQTT client as in the product; only the window is missing. Running the
// card session in-process would hide the process's own runtime and thread
// hops, which are part of what is measured.
//
// Baselines: the kestrum-headless of other test builds, given at configure
// time (-DVQT_RELAY_BASELINE=/path/to/build/test/kestrum-headless) or at run
// time (VQT_RELAY_BASELINE=... in the environment, which wins; empty: none);
// several programs are separated by ':' (the build before a change and an
// older one, say). All programs then run side by side, each serving both
// cards of the rig under card numbers of its own, and are measured in the
// same loop, so a regression shows in one run.
//
// The paths are measured in turns inside one loop (the order rotates), so
// drift of the machine touches all of them alike; the loop runs three
// repetitions, each reported on its own, with the median of the three and
// their spread. Needs root (pcscd's fixed socket) and no other pcscd running
// (PC/SC tests of other build trees are waited for through the rig's lock);
// run it by hand:
//
//     build/test/bench/bench_relay
//
// Reading the result: the application's share is the hand-offs on the
// request's way (MQTT connection strand -> card session task -> blocking pool
// -> session task -> MQTT strand) and the bytes' way through the client's
// bridge between the server's socket and libmosquitto; `taskset -a -p -c N
// <pid of kestrum-headless>` while it runs shows how much of it is wake-ups
// of idle threads on other CPUs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "broker_fixture.hpp"
#include "shell_sink.hpp"
#include "mqtt/client.hpp"
#include "mqtt/topics.hpp"
#include "pcsc_rig.hpp"
#include "rt/runtime.hpp"
#include "test_client.hpp"

extern char** environ;

namespace {

using namespace vqt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The rig's two cards. This build serves them as CARD and SPARE_CARD, the
// baselines under numbers of their own (base_card_number): every client id
// is used once.
constexpr const char* CARD = "DRV0000000000001";
constexpr const char* SPARE_CARD = "DRV0000000000003";
constexpr const char* ICCID = "0102030405060708";
constexpr const char* BASE_ICCID = "0102030405060709";
constexpr const char* ECHO_ID = "ECHO000000000001";
constexpr const char* CLIENT_ECHO_ID = "ECHO000000000002";
// SELECT EF_ICC: the card answers 9000 at once.
constexpr const char* APDU_HEX = "00A4020C020002";
constexpr unsigned char APDU[] = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x02};

constexpr int WARMUP = 300;
constexpr int REPETITIONS = 3;
constexpr int ITERATIONS = 3000;  // in all, split over the repetitions
constexpr double TARGET_MEDIAN_MS = 0.15;
constexpr double TARGET_P99_MS = 1.0;
// The application's client as the echo, at most this much slower than libmosquitto's.
constexpr double TARGET_CLIENT_RATIO = 1.10;

#ifndef VQT_RELAY_BASELINE
#define VQT_RELAY_BASELINE ""
#endif

// The baselines' kestrum-headless programs, none when none is named.
std::vector<std::string> baseline_programs() {
    const char* env = std::getenv("VQT_RELAY_BASELINE");
    const std::string list = env ? env : VQT_RELAY_BASELINE;
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= list.size()) {
        const auto end = std::min(list.find(':', at), list.size());
        if (end > at) out.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Baseline `k` relays through the rig's card in slot (k + 1) % 2 under the
// card number base_card_number(k, true), and serves the other card as
// base_card_number(k, false).
std::string base_card_number(std::size_t k, bool relayed) {
    return fmt::format("DRV{:013d}", 10 + 2 * k + (relayed ? 0 : 1));
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ---- the application as a child process ---------------------------------------

// kestrum-headless with a private HOME and the socket its headless shell
// reports to. The socket's lines are read and dropped (the shell gives up on a
// reader that never reads). The child dies with this thread (PR_SET_PDEATHSIG).
class Application {
public:
    // `cards`: card number and ICCID of each registered card.
    Application(std::string program, std::uint16_t broker_port, const std::string& ident,
                const std::vector<std::pair<std::string, std::string>>& cards)
        : program_(std::move(program)) {
        char tmpl[] = "/tmp/kestrum-relay-XXXXXX";
        if (!::mkdtemp(tmpl)) fail("mkdtemp failed");
        dir_ = tmpl;
        home_ = dir_ / "home";
        fs::create_directories(home_ / "Documents" / "vqt");
        std::string config = fmt::format(
            "name: Kestrum\n"
            "version: \"0.8.2\"\n"
            "description: \"\"\n"
            "ident: {}\n"
            "server:\n"
            "  host: \"127.0.0.1:{}\"\n"
            "cards:\n",
            ident, broker_port);
        for (const auto& [number, iccid] : cards)
            config += fmt::format("  {}:\n    iccid: \"{}\"\n    name: Bench\n", number, iccid);
        std::ofstream(home_ / "Documents" / "vqt" / "config.yaml") << config;
        socket_path_ = (dir_ / "s").string();
        shell_ = std::make_unique<vqt::bench::ShellSink>(socket_path_);
        spawn();
    }

    ~Application() {
        stop();
        shell_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // SIGTERM (the orderly exit path), then SIGKILL after 15 s.
    void stop() {
        vqt::test::stop_child(pid_, 15s);
        pid_ = -1;
    }

    // The last lines of the application's log and of its standard error.
    std::string tail() const {
        std::string out;
        for (const auto& file : {home_ / "Documents" / "vqt" / "log.txt", dir_ / "stderr.txt"}) {
            std::ifstream in(file);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            out += fmt::format("--- {} (last lines)\n", file.string());
            for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
                out += lines[i] + "\n";
        }
        return out;
    }

private:
    void spawn() {
        // Everything the child needs is prepared before fork: after it, only
        // async-signal-safe calls.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            const auto name = v.substr(0, v.find('='));
            if (name == "HOME" || name == "VQT_LOG" || name == "PCSCLITE_CSOCK_NAME" || name == "KESTRUM_HEADLESS_TRAY" ||
                name == "KESTRUM_HEADLESS_SOCKET" || name.starts_with("XDG_"))
                continue;
            env.emplace_back(v);
        }
        env.push_back("HOME=" + home_.string());
        env.push_back("KESTRUM_HEADLESS_SOCKET=" + socket_path_);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = program_;
        char* argv[] = {program.data(), nullptr};
        const std::string home = home_.string();
        const std::string err = (dir_ / "stderr.txt").string();
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) fail("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (::chdir(home.c_str()) != 0) ::_exit(127);
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(in);
        ::close(out);
    }

    std::string program_;
    fs::path dir_;
    fs::path home_;
    std::string socket_path_;
    std::unique_ptr<vqt::bench::ShellSink> shell_;
    pid_t pid_ = -1;
};

// ---- the echo of the MQTT ping-pong -----------------------------------------------

// A plain libmosquitto client on its own network thread that answers every
// request/<id> on response/<id> with the same payload and QoS.
class MosquittoEcho {
public:
    explicit MosquittoEcho(std::uint16_t port) {
        mosq_ = mosquitto_new(ECHO_ID, true, this);
        if (!mosq_) fail("mosquitto_new failed");
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_v5_callback_set(
            mosq_, [](mosquitto* m, void*, const mosquitto_message* msg, const mosquitto_property*) {
                const auto topic = mqtt::topics::request_to_response_topic(msg->topic);
                mosquitto_publish_v5(m, nullptr, topic.c_str(), msg->payloadlen, msg->payload, msg->qos, false,
                                     nullptr);
            });
        if (mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port, 60, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
            fail("echo client: connect failed");
        if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) fail("echo client: loop_start failed");
    }
    ~MosquittoEcho() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    MosquittoEcho(const MosquittoEcho&) = delete;
    MosquittoEcho& operator=(const MosquittoEcho&) = delete;

private:
    mosquitto* mosq_ = nullptr;
};

asio::awaitable<void> client_echo(mqtt::client::MqttClient client, mqtt::client::EventLoop loop) {
    for (;;) {
        auto r = co_await loop.poll();
        if (!r) continue;
        if (auto* p = std::get_if<mqtt::client::Publish>(&*r)) {
            (void)client.try_publish(mqtt::topics::request_to_response_topic(p->topic), p->payload, p->qos);
        }
    }
}

// ---- bare PC/SC ---------------------------------------------------------------------

class BareCard {
public:
    explicit BareCard(const std::string& reader) {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx_) != SCARD_S_SUCCESS)
            fail("SCardEstablishContext failed");
        DWORD proto = 0;
        if (SCardConnect(ctx_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle_,
                         &proto) != SCARD_S_SUCCESS) {
            SCardReleaseContext(ctx_);
            fail("SCardConnect failed");
        }
        pci_ = proto == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    }
    ~BareCard() {
        SCardDisconnect(handle_, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx_);
    }
    BareCard(const BareCard&) = delete;
    BareCard& operator=(const BareCard&) = delete;

    void transmit() {
        unsigned char rx[258];
        DWORD len = sizeof rx;
        if (SCardTransmit(handle_, pci_, APDU, sizeof APDU, nullptr, rx, &len) != SCARD_S_SUCCESS || len < 2)
            fail("SCardTransmit failed");
    }

private:
    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE handle_ = 0;
    const SCARD_IO_REQUEST* pci_ = nullptr;
};

// ---- statistics -----------------------------------------------------------------------

struct Stats {
    double median_ms = 0;
    double p99_ms = 0;
};

Stats stats(std::vector<double> ms) {
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size())));
        return ms[std::clamp<std::size_t>(rank, 1, ms.size()) - 1];
    };
    return {at(0.5), at(0.99)};
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One figure over the repetitions: each one's value, their median and spread.
struct Figure {
    std::vector<double> reps;
    double median() const {
        auto v = reps;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double spread() const {
        if (reps.empty()) return 0;
        const auto [lo, hi] = std::minmax_element(reps.begin(), reps.end());
        return *hi - *lo;
    }
};

// One request/<id> to `client` and the wait for from/<client>/response/<id>,
// whose payload must contain `expect`.
void round_trip(test::MqttTestClient& server, const std::string& client, std::uint64_t id, const std::string& payload,
                std::string_view expect) {
    const auto request = fmt::format("request/{}", id);
    if (!server.send_to(client, request, payload)) fail(fmt::format("{}: request {} not acknowledged", client, id));
    auto reply = server.wait_message(fmt::format("from/{}/response/{}", client, id), 10s);
    if (!reply) fail(fmt::format("{}: no reply to request {}", client, id));
    if (reply->payload.find(expect) == std::string::npos)
        fail(fmt::format("{}: unexpected reply to request {}: {}", client, id, reply->payload));
}

// Waits until `app` asks the status question for `card`, then serves it.
void serve_card(test::MqttTestClient& server, Application& app, const char* card) {
    if (!server.wait_message(fmt::format("from/{}/status", card), 30s))
        fail(fmt::format("the application did not serve card {}:\n{}", card, app.tail()));
    server.send_to(card, "status", R"({"served":true})");
}

// The measured paths; the baselines' relays follow BASE_RELAY, one per baseline.
enum Path : std::size_t { RELAY, PCSC, MQTT, CLIENT, BASE_RELAY };

void BM_RelayAgainstParts(benchmark::State& state) {
    const std::vector<std::string> baselines = baseline_programs();
    for (const auto& baseline : baselines) {
        if (::access(baseline.c_str(), X_OK) != 0)
            return state.SkipWithError(("VQT_RELAY_BASELINE is not a program: " + baseline).c_str());
    }
    const std::size_t paths = BASE_RELAY + baselines.size();
    auto broker = test::MqttBroker::start();
    if (!broker) return state.SkipWithError(broker.error().c_str());
    const auto port = (*broker)->port();
    auto tester = test::MqttTestClient::connect(port);
    if (!tester) return state.SkipWithError(tester.error().c_str());
    auto& server = **tester;

    std::unique_ptr<test::PcscRig> rig;
    std::unique_ptr<test::VirtualCardControl> card, base_card;
    try {
        rig = std::make_unique<test::PcscRig>(2);
        card = rig->card(0);
        card->set_iccid(ICCID);
        base_card = rig->card(1);
        base_card->set_iccid(BASE_ICCID);
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }

    std::unique_ptr<Application> app;
    std::vector<std::unique_ptr<Application>> base_apps;
    try {
        MosquittoEcho echo(port);
        rt::Runtime runtime(rt::RuntimeOptions{1, "bench-rt"});
        runtime.start();
        auto [client, loop] = mqtt::client::build_mqtt_client(runtime.executor(), CLIENT_ECHO_ID, "127.0.0.1", port);
        auto echo_task = runtime.spawn_task("echo", client_echo(client, std::move(loop)));
        struct StopRuntime {
            rt::Runtime& runtime;
            rt::TaskHandle& task;
            ~StopRuntime() {
                task.abort();
                task.wait_for(5s);
                runtime.stop();
            }
        } stop_runtime{runtime, echo_task};

        app = std::make_unique<Application>(VQT_KESTRUM_HEADLESS, port, "VQT1734000000001",
                                            std::vector<std::pair<std::string, std::string>>{
                                                {CARD, ICCID}, {SPARE_CARD, BASE_ICCID}});
        for (std::size_t k = 0; k < baselines.size(); ++k) {
            const bool on_second = k % 2 == 0;  // the relayed card: slot 1, then slot 0, ...
            std::vector<std::pair<std::string, std::string>> cards{
                {base_card_number(k, on_second), BASE_ICCID}, {base_card_number(k, !on_second), ICCID}};
            base_apps.push_back(std::make_unique<Application>(baselines[k], port,
                                                              fmt::format("VQT{:013d}", 1734000000002 + k), cards));
        }
        card->insert();
        base_card->insert();
        if (!rig->wait_for_card(rig->reader_name(0), true) || !rig->wait_for_card(rig->reader_name(1), true))
            fail("the readers do not see the cards");
        if (!server.wait_message(fmt::format("from/{}/$connected", ECHO_ID), 10s)) fail("the echo did not connect");
        if (!server.wait_message(fmt::format("from/{}/$connected", CLIENT_ECHO_ID), 10s))
            fail("the client echo did not connect");
        serve_card(server, *app, CARD);
        for (std::size_t k = 0; k < base_apps.size(); ++k)
            serve_card(server, *base_apps[k], base_card_number(k, true).c_str());

        std::uint64_t id = 1;
        // Session start: the ATR.
        round_trip(server, CARD, id++, R"({"finish":false,"payload":""})", R"("protocol":)");
        for (std::size_t k = 0; k < base_apps.size(); ++k)
            round_trip(server, base_card_number(k, true), id++, R"({"finish":false,"payload":""})", R"("protocol":)");
        BareCard bare(rig->reader_name(0));
        const std::string request = fmt::format(R"({{"finish":false,"payload":"{}"}})", APDU_HEX);

        std::vector<std::size_t> order = {RELAY};
        for (std::size_t k = 0; k < base_apps.size(); ++k) order.push_back(BASE_RELAY + k);
        order.insert(order.end(), {PCSC, MQTT, CLIENT});
        std::vector<std::string> base_cards;
        for (std::size_t k = 0; k < base_apps.size(); ++k) base_cards.push_back(base_card_number(k, true));
        std::vector<std::vector<double>> samples(paths);
        auto measure = [&](int i, bool keep) {
            for (std::size_t k = 0; k < order.size(); ++k) {
                const std::size_t path = order[(static_cast<std::size_t>(i) + k) % order.size()];
                const auto t = Clock::now();
                switch (path) {
                    case RELAY: round_trip(server, CARD, id++, request, R"("payload":"9000")"); break;
                    case PCSC: bare.transmit(); break;
                    case MQTT: round_trip(server, ECHO_ID, id++, request, APDU_HEX); break;
                    case CLIENT: round_trip(server, CLIENT_ECHO_ID, id++, request, APDU_HEX); break;
                    default: round_trip(server, base_cards[path - BASE_RELAY], id++, request, R"("payload":"9000")"); break;
                }
                if (keep) samples[path].push_back(ms_since(t));
            }
        };
        for (int i = 0; i < WARMUP; ++i) measure(i, false);

        std::vector<Figure> median(paths), p99(paths);
        Figure overhead_median, overhead_p99, client_ratio;
        // Per baseline.
        std::vector<Figure> base_overhead_median(base_apps.size()), base_overhead_p99(base_apps.size()),
            against_base(base_apps.size());
        const int per_rep = ITERATIONS / REPETITIONS;
        int i = 0;
        for (auto _ : state) {
            measure(i++, true);
            state.SetIterationTime(samples[RELAY].back() / 1000.0);
            if (i % per_rep != 0) continue;
            // One repetition done.
            std::vector<Stats> st(paths);
            for (std::size_t p = 0; p < paths; ++p) {
                st[p] = stats(samples[p]);
                median[p].reps.push_back(st[p].median_ms);
                p99[p].reps.push_back(st[p].p99_ms);
                samples[p].clear();
            }
            overhead_median.reps.push_back(st[RELAY].median_ms - st[PCSC].median_ms - st[MQTT].median_ms);
            overhead_p99.reps.push_back(st[RELAY].p99_ms - st[PCSC].p99_ms - st[MQTT].p99_ms);
            client_ratio.reps.push_back(st[CLIENT].median_ms / st[MQTT].median_ms);
            for (std::size_t k = 0; k < base_apps.size(); ++k) {
                const auto& b = st[BASE_RELAY + k];
                base_overhead_median[k].reps.push_back(b.median_ms - st[PCSC].median_ms - st[MQTT].median_ms);
                base_overhead_p99[k].reps.push_back(b.p99_ms - st[PCSC].p99_ms - st[MQTT].p99_ms);
                against_base[k].reps.push_back(st[RELAY].median_ms - b.median_ms);
            }
        }
        round_trip(server, CARD, id++, R"({"finish":true})", R"({"payload":""})");

        const auto row = [](std::string_view name, const Figure& f, const char* unit = "") {
            std::string out = fmt::format("  {:<46}", name);
            for (double v : f.reps) out += fmt::format(" {:>8.3f}", v);
            return out + fmt::format("  {:>8.3f} {:>8.3f}{}\n", f.median(), f.spread(), unit);
        };
        std::string report =
            fmt::format("\nRelay round trip, {} repetitions of {} samples per path (after {} warm-up rounds), "
                        "paths interleaved, in ms\n",
                        REPETITIONS, per_rep, WARMUP);
        std::string head = fmt::format("  {:<46}", "");
        for (int r = 1; r <= REPETITIONS; ++r) head += fmt::format(" {:>8}", fmt::format("rep {}", r));
        head += fmt::format("  {:>8} {:>8}\n", "median", "spread");
        // "baseline", or "baseline 1", "baseline 2", ... when there are several.
        const auto base_name = [&](std::size_t k) {
            return base_apps.size() == 1 ? std::string("baseline") : fmt::format("baseline {}", k + 1);
        };
        for (const bool tail : {false, true}) {
            const auto& fig = tail ? p99 : median;
            report += fmt::format(" {}\n", tail ? "99th percentile" : "median") + head;
            report += row("relay: server -> application -> card -> server", fig[RELAY]);
            for (std::size_t k = 0; k < base_apps.size(); ++k)
                report += row(fmt::format("relay through the {} build", base_name(k)), fig[BASE_RELAY + k]);
            report += row("(a) bare SCardTransmit, same card", fig[PCSC]);
            report += row("(b) MQTT ping-pong, libmosquitto echo", fig[MQTT]);
            report += row("    ping-pong, application's MQTT client echo", fig[CLIENT]);
            report += row("overhead = relay - a - b", tail ? overhead_p99 : overhead_median);
            for (std::size_t k = 0; k < base_apps.size(); ++k) {
                report += row(fmt::format("{} overhead = {} relay - a - b", base_name(k), base_name(k)),
                              tail ? base_overhead_p99[k] : base_overhead_median[k]);
            }
        }
        if (!base_apps.empty()) {
            report += " this build against the baselines, each repetition on its own\n" + head;
            for (std::size_t k = 0; k < base_apps.size(); ++k)
                report += row(fmt::format("relay - {} relay (medians)", base_name(k)), against_base[k]);
        }
        report += " ratio\n" + head + row("client echo / libmosquitto echo (medians)", client_ratio);
        const double overhead = overhead_median.median();
        report += fmt::format("  target: overhead <= {:.2f} ms median: {}; <= {:.1f} ms p99: {}\n", TARGET_MEDIAN_MS,
                              overhead <= TARGET_MEDIAN_MS ? "met" : "MISSED", TARGET_P99_MS,
                              overhead_p99.median() <= TARGET_P99_MS ? "met" : "MISSED");
        report += fmt::format("  target: client echo within {:.0f} % of the libmosquitto echo: {}\n",
                              (TARGET_CLIENT_RATIO - 1) * 100,
                              client_ratio.median() <= TARGET_CLIENT_RATIO ? "met" : "MISSED");
        for (std::size_t k = 0; k < base_apps.size(); ++k) {
            const double base_overhead = base_overhead_median[k].median();
            report += fmt::format("  {} {}\n  target: overhead no higher than the {}'s ({:+.3f} ms): {}\n",
                                  base_name(k), baselines[k], base_name(k), overhead - base_overhead,
                                  overhead <= base_overhead ? "met" : "MISSED");
        }
        if (base_apps.empty()) {
            report += "  no baseline (VQT_RELAY_BASELINE names other builds' kestrum-headless, separated by ':')\n";
        }
        std::fputs((report + "\n").c_str(), stdout);
        std::fflush(stdout);

        state.counters["relay_p50_ms"] = median[RELAY].median();
        state.counters["relay_p99_ms"] = p99[RELAY].median();
        state.counters["pcsc_p50_ms"] = median[PCSC].median();
        state.counters["pcsc_p99_ms"] = p99[PCSC].median();
        state.counters["mqtt_p50_ms"] = median[MQTT].median();
        state.counters["mqtt_p99_ms"] = p99[MQTT].median();
        state.counters["client_p50_ms"] = median[CLIENT].median();
        state.counters["overhead_p50_ms"] = overhead;
        state.counters["overhead_p99_ms"] = overhead_p99.median();
        for (std::size_t k = 0; k < base_apps.size(); ++k) {
            const auto name = k == 0 ? std::string("base_overhead_p50_ms") : fmt::format("base{}_overhead_p50_ms", k + 1);
            state.counters[name] = base_overhead_median[k].median();
        }
        app->stop();
        for (auto& b : base_apps) b->stop();
    } catch (const std::exception& e) {
        std::string what = e.what();
        if (app) what += "\n" + app->tail();
        for (std::size_t k = 0; k < base_apps.size(); ++k) {
            if (base_apps[k]) what += fmt::format("\n--- baseline {}\n", k + 1) + base_apps[k]->tail();
        }
        state.SkipWithError(what.c_str());
    }
    app.reset();
    base_apps.clear();
}
BENCHMARK(BM_RelayAgainstParts)->Iterations(ITERATIONS)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
