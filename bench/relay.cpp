// Remote authentication relay, end to end, against its two unavoidable parts.
//
//   relay  the server publishes an APDU request on request/<id> to the card's
//          client and waits for response/<id>: broker -> application ->
//          PC/SC -> virtual card -> back -> broker
//   pcsc   a bare SCardTransmit of the same APDU to the same virtual card
//   mqtt   the same ping-pong through the same broker with a plain libmosquitto
//          client as the echo (QoS 1 both ways, as the relay)
//   client the ping-pong again with the application's own MQTT client
//          (vqt::mqtt::client on an Asio runtime) as the echo, in this process;
//          a breakdown only, not part of the overhead
//
// The application's own overhead is relay - pcsc - mqtt, taken on the medians
// and on the 99th percentiles; the target is printed next to it.
//
// The application side is the real program: kestrum-headless (test builds
// only) runs as a child with a temporary HOME whose config.yaml registers the
// card, the private pcscd of the PC/SC test rig and the test broker, so the
// request crosses the same start-up, reader sweep, card session, card layer
// and MQTT client as in the product; only the window is missing. Running the
// card session in-process would hide the process's own runtime and thread
// hops, which are part of what is measured.
//
// The paths are measured in turns inside one loop (the order rotates), so
// drift of the machine touches all of them alike. Needs root (pcscd's fixed
// socket) and no other pcscd running (PC/SC tests of other build trees are
// waited for through the rig's lock); run it by hand:
//
//     build/test/bench/bench_relay
//
// Reading the result: the application's share is mostly hand-offs between
// threads on the request's way (MQTT connection strand -> card session task
// -> blocking pool -> session task -> MQTT strand), each a wake-up of an idle
// thread on another CPU; `taskset -a -p -c N <pid of kestrum-headless>` while
// it runs shows how much of it that is.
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

constexpr const char* CARD = "DRV0000000000001";
constexpr const char* ICCID = "0102030405060708";
constexpr const char* ECHO_ID = "ECHO000000000001";
constexpr const char* CLIENT_ECHO_ID = "ECHO000000000002";
// SELECT EF_ICC: the card answers 9000 at once.
constexpr const char* APDU_HEX = "00A4020C020002";
constexpr unsigned char APDU[] = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x02};

constexpr int WARMUP = 300;
constexpr int ITERATIONS = 3000;
constexpr double TARGET_MEDIAN_MS = 0.3;
constexpr double TARGET_P99_MS = 1.0;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ---- the application as a child process ---------------------------------------

// kestrum-headless with a private HOME and the socket its headless shell
// reports to. The socket's lines are read and dropped (the shell gives up on a
// reader that never reads). The child dies with this thread (PR_SET_PDEATHSIG).
class Application {
public:
    Application(std::uint16_t broker_port) {
        char tmpl[] = "/tmp/kestrum-relay-XXXXXX";
        if (!::mkdtemp(tmpl)) fail("mkdtemp failed");
        dir_ = tmpl;
        home_ = dir_ / "home";
        fs::create_directories(home_ / "Documents" / "vqt");
        std::ofstream(home_ / "Documents" / "vqt" / "config.yaml") << fmt::format(
            "name: Kestrum\n"
            "version: \"0.8.2\"\n"
            "description: \"\"\n"
            "ident: VQT1734000000001\n"
            "server:\n"
            "  host: \"127.0.0.1:{}\"\n"
            "cards:\n"
            "  {}:\n"
            "    iccid: \"{}\"\n"
            "    name: Bench\n",
            broker_port, CARD, ICCID);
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
        std::string program = VQT_KESTRUM_HEADLESS;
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

void BM_RelayAgainstParts(benchmark::State& state) {
    auto broker = test::MqttBroker::start();
    if (!broker) return state.SkipWithError(broker.error().c_str());
    const auto port = (*broker)->port();
    auto tester = test::MqttTestClient::connect(port);
    if (!tester) return state.SkipWithError(tester.error().c_str());
    auto& server = **tester;

    std::unique_ptr<test::PcscRig> rig;
    std::unique_ptr<test::VirtualCardControl> card;
    try {
        rig = std::make_unique<test::PcscRig>(1);
        card = rig->card(0);
        card->set_iccid(ICCID);
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }

    std::unique_ptr<Application> app;
    try {
        MosquittoEcho echo(port);
        rt::Runtime runtime(rt::RuntimeOptions{2, "bench-rt"});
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

        app = std::make_unique<Application>(port);
        card->insert();
        if (!rig->wait_for_card(rig->reader_name(0), true)) fail("the reader does not see the card");
        if (!server.wait_message(fmt::format("from/{}/$connected", ECHO_ID), 10s)) fail("the echo did not connect");
        if (!server.wait_message(fmt::format("from/{}/$connected", CLIENT_ECHO_ID), 10s))
            fail("the client echo did not connect");
        if (!server.wait_message(fmt::format("from/{}/status", CARD), 30s))
            fail("the application did not serve the card:\n" + app->tail());
        server.send_to(CARD, "status", R"({"served":true})");

        std::uint64_t id = 1;
        round_trip(server, CARD, id++, R"({"finish":false,"payload":""})", R"("protocol":)");  // session start: the ATR
        BareCard bare(rig->reader_name(0));
        const std::string request = fmt::format(R"({{"finish":false,"payload":"{}"}})", APDU_HEX);

        std::vector<double> relay_ms, pcsc_ms, mqtt_ms, client_ms;
        relay_ms.reserve(ITERATIONS);
        pcsc_ms.reserve(ITERATIONS);
        mqtt_ms.reserve(ITERATIONS);
        client_ms.reserve(ITERATIONS);
        auto measure = [&](int i, bool keep) {
            for (int k = 0; k < 4; ++k) {
                switch ((i + k) % 4) {
                    case 0: {
                        const auto t = Clock::now();
                        round_trip(server, CARD, id++, request, R"("payload":"9000")");
                        if (keep) relay_ms.push_back(ms_since(t));
                        break;
                    }
                    case 1: {
                        const auto t = Clock::now();
                        bare.transmit();
                        if (keep) pcsc_ms.push_back(ms_since(t));
                        break;
                    }
                    case 2: {
                        const auto t = Clock::now();
                        round_trip(server, ECHO_ID, id++, request, APDU_HEX);
                        if (keep) mqtt_ms.push_back(ms_since(t));
                        break;
                    }
                    default: {
                        const auto t = Clock::now();
                        round_trip(server, CLIENT_ECHO_ID, id++, request, APDU_HEX);
                        if (keep) client_ms.push_back(ms_since(t));
                        break;
                    }
                }
            }
        };
        for (int i = 0; i < WARMUP; ++i) measure(i, false);
        int i = 0;
        for (auto _ : state) {
            measure(i++, true);
            state.SetIterationTime(relay_ms.back() / 1000.0);
        }
        round_trip(server, CARD, id++, R"({"finish":true})", R"({"payload":""})");

        const Stats relay = stats(relay_ms), pcsc = stats(pcsc_ms), mqtt = stats(mqtt_ms), own = stats(client_ms);
        const Stats overhead{relay.median_ms - pcsc.median_ms - mqtt.median_ms,
                             relay.p99_ms - pcsc.p99_ms - mqtt.p99_ms};
        const bool met = overhead.median_ms <= TARGET_MEDIAN_MS && overhead.p99_ms <= TARGET_P99_MS;
        const auto line = [](const char* name, const Stats& s) {
            return fmt::format("  {:<44} {:>9.3f} {:>9.3f}\n", name, s.median_ms, s.p99_ms);
        };
        std::string report = fmt::format("\nRelay round trip, {} samples each (after {} warm-up rounds), in ms\n",
                                         relay_ms.size(), WARMUP);
        report += fmt::format("  {:<44} {:>9} {:>9}\n", "", "median", "p99");
        report += line("relay: server -> application -> card -> server", relay);
        report += line("(a) bare SCardTransmit, same card", pcsc);
        report += line("(b) MQTT ping-pong, libmosquitto echo", mqtt);
        report += line("    ping-pong, application's MQTT client echo", own);
        report += line("overhead = relay - a - b", overhead);
        report += fmt::format("  target: overhead <= {:.1f} ms median and <= {:.1f} ms p99: {}\n\n", TARGET_MEDIAN_MS,
                              TARGET_P99_MS, met ? "met" : "MISSED");
        std::fputs(report.c_str(), stdout);
        std::fflush(stdout);

        state.counters["relay_p50_ms"] = relay.median_ms;
        state.counters["relay_p99_ms"] = relay.p99_ms;
        state.counters["pcsc_p50_ms"] = pcsc.median_ms;
        state.counters["pcsc_p99_ms"] = pcsc.p99_ms;
        state.counters["mqtt_p50_ms"] = mqtt.median_ms;
        state.counters["mqtt_p99_ms"] = mqtt.p99_ms;
        state.counters["overhead_p50_ms"] = overhead.median_ms;
        state.counters["overhead_p99_ms"] = overhead.p99_ms;
        app->stop();
    } catch (const std::exception& e) {
        std::string what = e.what();
        if (app) what += "\n" + app->tail();
        state.SkipWithError(what.c_str());
    }
    app.reset();
}
BENCHMARK(BM_RelayAgainstParts)->Iterations(ITERATIONS)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
