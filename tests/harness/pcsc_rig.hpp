#pragma once
// The PC/SC test rig: a private pcscd with our own reader.conf (one vpcd
// entry "Test PCD", which gives two readers, "Test PCD 00 00" on the first
// vpcd port and "Test PCD 00 01" on the next one) and virtual tachograph
// cards that connect to those ports.
//
//   vqt::test::PcscRig rig;                     // starts pcscd, waits until ready
//   auto card = rig.card(0);                    // virtual card for reader 0
//   card.set_iccid("0102030405060708");
//   card.insert();
//   rig.wait_for_card(rig.reader_name(0), true);
//   ... card.events(), card.rule("00B0*", "hang") ...
//
// pcscd's socket path is fixed (/run/pcscd/pcscd.comm), so every test that
// uses the rig takes the CTest RESOURCE_LOCK "pcscd"; across ctest runs and
// build trees, rigs take turns through an flock on /tmp/vqt-pcsc-rig.lock.
// pcscd and the card programs are started with PR_SET_PDEATHSIG: they die with
// the thread that made the rig, even when the test crashes. The rig refuses to start
// while another pcscd answers on that socket (after trying to stop a
// systemd-managed one); it never kills a process it did not start.
//
// Ownership: a rig and its cards belong to the test's thread; nothing here is
// safe to share across threads except `VirtualCardControl`'s own calls, which
// are serialised by its mutex. Every wait has a deadline.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vqt::test {

using namespace std::chrono_literals;

// A control connection to one virtual card process.
class VirtualCardControl {
public:
    VirtualCardControl(std::filesystem::path exe, int vpcd_port, std::filesystem::path dir, std::string name);
    ~VirtualCardControl();
    VirtualCardControl(const VirtualCardControl&) = delete;
    VirtualCardControl& operator=(const VirtualCardControl&) = delete;

    // Sends one command and returns the text after "ok" ("" for a bare ok).
    // Throws std::runtime_error on "err ..." or a broken control connection.
    std::string command(const std::string& line);

    void set_atr(const std::string& hex) { command("set-atr " + hex); }
    void set_iccid(const std::string& hex) { command("set-iccid " + hex); }
    void set_file(const std::string& fid, const std::string& hex) { command("set-file " + fid + " " + (hex.empty() ? "-" : hex)); }
    void insert() { command("insert"); }
    void remove() { command("remove"); }
    // `action` is "reply HEX", "delay MS", "hang" or "drop"; times 0 = for ever.
    void rule(const std::string& match, const std::string& action, int times = 1) {
        command("rule " + match + " " + action + " " + std::to_string(times));
    }
    void clear_rules() { command("clear-rules"); }
    void delay_all(int ms) { command("delay " + std::to_string(ms)); }
    void release() { command("release"); }
    bool held() { return command("status").find("held=1") != std::string::npos; }
    bool inserted() { return command("status").find("inserted=1") != std::string::npos; }

    // Every event since the start or the last clear: "insert", "remove",
    // "remove-by-driver", "power-on", "power-off", "reset", "atr",
    // "apdu CMD RESP" (upper-case hex), "apdu-held CMD", "apdu-delayed CMD MS",
    // "apdu-drop CMD", "apdu-dropped CMD".
    std::vector<std::string> events();
    // The same, each prefixed with its CLOCK_MONOTONIC time in ms and a space
    // (comparable with std::chrono::steady_clock and Python's time.monotonic()).
    std::vector<std::string> timed_events();
    void clear_events() { command("clear-events"); }
    // Polls `events()` until one equals `event` or starts with it; true when found.
    bool wait_event(const std::string& prefix, std::chrono::milliseconds deadline = 10s);

private:
    std::string read_line();
    std::mutex mutex_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

class PcscRig {
public:
    // Starts pcscd with `slots` vpcd readers (1 or 2). Throws on failure.
    explicit PcscRig(int slots = 2);
    ~PcscRig();
    PcscRig(const PcscRig&) = delete;
    PcscRig& operator=(const PcscRig&) = delete;

    std::string reader_name(int slot) const;
    int vpcd_port(int slot) const { return base_port_ + slot; }
    const std::filesystem::path& dir() const { return dir_; }

    // Starts a virtual card process for a slot (not inserted yet).
    std::unique_ptr<VirtualCardControl> card(int slot);

    // Waits until the reader reports a card present (or absent); true on success.
    bool wait_for_card(const std::string& reader, bool present, std::chrono::milliseconds deadline = 10s);

    // Stops pcscd (also done by the destructor).
    void stop();
    // Starts it again with the same configuration (after `stop`).
    void start();
    // Kills pcscd with SIGKILL (no clean-up of its own; its socket file stays
    // behind, refusing connections) and waits until it has ended. The cards
    // connected to its vpcd ports see their connection closed. `start` brings
    // it back.
    void kill_daemon();

    // Path of the virtual card program.
    static std::filesystem::path card_program();

private:
    std::filesystem::path dir_;
    int slots_;
    int base_port_ = 0;
    pid_t pid_ = -1;
    int card_count_ = 0;
    int lock_fd_ = -1;  // flock'ed for the rig's lifetime
};

}  // namespace vqt::test
