#pragma once
// The rack simulator: a Smart Card Rack on a pseudo-terminal, for tests of the
// application's serial side. It shares no code with the application.
//
//   racksim::Options opt;
//   opt.link = dir / "rack0";                   // stable symlink to the pty slave
//   opt.port_list = dir / "ports.json";         // VQT_TEST_PORT_LIST file (optional)
//   auto sim = racksim::RackSim::start(opt);    // std::expected<unique_ptr, text>
//   (*sim)->insert(1, card);                    // the rack layer
//   (*sim)->add_rule({.cmd = from_hex("C0FFEE"), .script = {Step::write(...)}});  // raw layer
//   (*sim)->log();                              // every byte in and out, timestamped
//
// The pty: `openpty`, the slave made raw (cfmakeraw, 115200, CLOCAL|CREAD)
// unless Options::raw is false (then the slave keeps the kernel's cooked
// defaults, for tests that check the application makes the line raw itself).
// The simulator keeps a slave descriptor of its own open, so the master never
// sees EIO while the application closes and reopens the port. The symlink is
// replaced atomically (temporary link + rename). The port-list entry
// {"port": <link>, ...Options::entry} is added when the port appears and
// removed when it is unplugged or the simulator ends; the list file is changed
// under an flock on "<file>.lock", written to a temporary file and renamed, so
// several simulators may share one file.
//
// Everything runs on one I/O thread; every method is safe to call from any
// thread. Times in logs and histories are CLOCK_MONOTONIC microseconds
// (std::chrono::steady_clock; Python's time.monotonic() * 1e6).
//
// Input handling, in arrival order: when the bytes waiting start with the
// command of a live raw rule (first rule in the order added wins) the command
// is taken and the rule's script runs; while they are a proper prefix of a
// rule's command the simulator waits for more (at most 100 ms of silence).
// Otherwise the rack grammar reads one host frame (a byte that does not start
// a frame is dropped; an incomplete frame is dropped after 100 ms of
// silence). With Options::rack false, bytes that match no rule are dropped.
//
// Output: one queue. A script's first step waits its gap from the moment the
// command arrived (or from the end of what the queue was writing before, when
// that is later); every further step waits its gap from the end of the step
// before. Writes go out with non-blocking writes and poll(POLLOUT) while the
// pty buffer is full. Background noise (noise()) is written beside the queue.
//
// The rack grammar. Host frame A5 op slot [args] cs, rack frame 5A slot code
// ... cs; cs makes the 8-bit sum of the frame 0; slot 0 is the whole rack.
//   01 status   A5 01 00 5A      -> 5A 00 NN <NN slot bytes> cs, NN = status_slots
//               slot byte = LED << 4 | state; states 00 module absent, 01 free,
//               02 card idle, 03 card busy (powering up or in an APDU),
//               0E card error, 0F slot fault; LED 0 off, 1 unserved, 2 served.
//               Slots above `slots` report 00.
//   02 probe    A5 02 s cs       -> 5A s 80 00 free | 01 card present | 0F absent or fault
//   03 power on A5 03 s cs       -> 5A s 80 02 (busy; the ATR is ready after atr_delay)
//   04 poll     A5 04 s cs       -> 5A s 80 02 while powering up, then
//                                   5A s 83 <ATR length> <ATR> cs; a mute card 5A s 80 0E
//   05 read id  A5 05 s cs       -> 5A s 85 <8-byte ICCID> cs
//   06 LED      A5 06 s vv cs    -> 5A s 80 00 (vv 00 off, 01 unserved, 02 served)
//   07 APDU     A5 07 s Lc <APDU> cs -> 5A s 87 Lr <response> cs, after `busy`
//   event       5A s 8E cs       pushed unasked when a card comes or goes (or
//                                event() is called) while the line is idle:
//                                nothing queued for output, no input waiting,
//                                and no byte either way for `event_quiet`.
// Guards of the card ops 03, 04, 05, 07, in order: module absent or slot fault
// -> 5A s 80 0F; no card -> 5A s 80 00; card error -> 5A s 80 0E; and for 04,
// 05, 07: not powered -> 5A s 80 01; powering up -> 5A s 80 02; mute -> 5A s 80 0E.
// An LED write on an absent module or a faulty slot answers 5A s 80 0F and
// changes nothing (it is still recorded in the slot's LED history). Removing a
// card powers the slot down.
// Refusals: 5A s 8F rr cs with rr 01 bad checksum, 02 unknown op, 03 bad slot
// (status with a slot, or a slot op on 0 or above `slots`), 04 bad LED value.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vqt::test::racksim {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

// Hex text (upper or lower case, no separators) to bytes; throws
// std::invalid_argument on odd length or a non-hex character.
Bytes from_hex(std::string_view hex);
// Upper-case hex text.
std::string to_hex(const Bytes& bytes);
// The byte that makes the 8-bit sum of `bytes` plus itself 0.
std::uint8_t sum8(const Bytes& bytes);
// `bytes` with its sum8 byte appended.
Bytes framed(Bytes bytes);

// One step of a raw rule's script; `after` is the gap before it.
struct Step {
    enum class Kind { write, trickle, hangup };
    Kind kind = Kind::write;
    Bytes bytes;                           // write, trickle
    Millis after{0};
    Millis every{0};                       // trickle: one byte every `every`
    std::optional<Millis> recreate_after;  // hangup: a new pty behind the link after this

    static Step write(Bytes b, Millis after = Millis{0});
    static Step trickle(Bytes b, Millis every, Millis after = Millis{0});
    // `count` bytes: `value` each, or 00 01 .. FF 00 01 .. when absent.
    static Step fill(std::size_t count, Millis after = Millis{0}, std::optional<std::uint8_t> value = {});
    static Step hangup(Millis after = Millis{0}, std::optional<Millis> recreate_after = {});
};

// An exact command and what the simulator does when it arrives. An empty
// script is silence: the command is taken and nothing is sent.
struct Rule {
    Bytes cmd;                // not empty
    std::vector<Step> script;
    int times = 0;            // how often it fires; 0 = for ever
};

// A device that is busy for a while: the command answers `expect`; then the
// device says `while_reply` `count` times and then `final_reply`, either to
// each `poll` command (polled) or pushed unasked every `interval` (pushed).
struct BusyScript {
    Bytes cmd;
    Bytes expect;
    Bytes poll;               // polled mode
    Bytes while_reply;
    Bytes final_reply;
    int count = 0;
    bool pushed = false;
    Millis interval{50};      // pushed mode
};

struct Card {
    Bytes atr = from_hex("3B9F96801FC78031E073FE211B63A20B8300900021");
    Bytes iccid = from_hex("0D1113037F0A0091");  // 8 bytes; the fixture needs a fully raw line
    bool mute = false;                        // powers up but never gives an ATR
    bool error = false;                       // status 0E, every card op 5A s 80 0E
    std::map<Bytes, Bytes> apdu;              // exact command -> response
    Bytes default_response = from_hex("6D00");
};

struct Options {
    std::filesystem::path link;               // required
    std::filesystem::path port_list;          // empty: no port-list entry
    // The entry's fields besides "port"; a field may be null or left out.
    nlohmann::json entry = {{"type", "usb"},
                            {"vid", 1027},
                            {"pid", 24597},
                            {"manufacturer", "Lisle Design Ltd"},
                            {"product", "Smart Card Rack"},
                            {"serial", "SC0001"}};
    bool raw = true;
    bool rack = true;                         // false: raw rules only
    int slots = 24;                           // 1 .. 240
    int status_slots = 24;                    // slot bytes in a status frame, 1 .. 240
    Millis atr_delay{200};
    Millis busy{0};                           // how long an APDU keeps the card busy
    Millis reply_delay{0};                    // before every rack reply
    bool events = true;
    Millis event_quiet{100};                  // line silence before an event frame goes out
    std::vector<std::pair<int, Card>> cards;  // inserted at start (no event)
    std::vector<int> absent;                  // slots whose module is absent
};

// Options from the JSON of the executable's --config / the Python helper:
// {"raw", "rack", "slots", "status_slots", "atr_delay_ms", "busy_ms",
//  "reply_delay_ms", "events", "event_quiet_ms", "entry" (merged over the default; null kept),
//  "cards": [card objects with "slot"], "absent": [slots]}.
std::expected<Options, std::string> options_from_json(const nlohmann::json& config, Options base = {});
// A card from {"iccid", "atr", "mute", "error", "apdu": {cmd: resp}, "default"}.
Card card_from_json(const nlohmann::json& j);

struct LogEntry {
    std::int64_t t_us = 0;
    bool out = false;                          // false: from the host
    Bytes bytes;
};
struct LedWrite {
    std::int64_t t_us = 0;
    std::uint8_t value = 0;
    bool accepted = false;
};
struct ApduRecord {
    std::int64_t t_us = 0;
    Bytes command;
    Bytes response;
};
struct SlotView {
    std::uint8_t status = 0;                   // the status byte, LED included
    bool module = true;
    bool fault = false;
    std::optional<Card> card;
    bool powered = false;
    std::uint8_t led = 0;
    std::vector<LedWrite> leds;
    std::vector<ApduRecord> apdus;
};

class RackSim {
public:
    static std::expected<std::unique_ptr<RackSim>, std::string> start(Options options);
    ~RackSim();  // stops the thread, closes the pty, removes the link and the list entry
    RackSim(const RackSim&) = delete;
    RackSim& operator=(const RackSim&) = delete;

    std::filesystem::path link() const;
    std::string slave_path() const;            // empty while unplugged or hung up

    // ---- raw layer ----
    void add_rule(Rule rule);
    void busy(const BusyScript& script);
    void clear_rules();
    void push(Bytes bytes, Millis after = Millis{0});           // unsolicited, through the queue
    void noise(Millis every, Millis duration, std::optional<std::uint8_t> value = {});  // random bytes when no value
    void stop_noise();
    void hangup(std::optional<Millis> recreate_after = {});    // closes the master; link and entry stay
    void unplug();                                               // hang-up, link and entry removed
    std::expected<void, std::string> recreate();                // new pty, link and entry
    std::vector<LogEntry> log(std::size_t since = 0) const;
    void clear_log();
    Bytes received() const;                                      // every byte from the host, in order
    Bytes sent() const;                                          // every byte to the host, in order
    // True once nothing is queued for output (noise aside).
    bool output_idle() const;

    // ---- rack layer (slot 1 .. slots; throw std::invalid_argument otherwise) ----
    void insert(int slot, Card card);
    void remove(int slot);
    void set_module(int slot, bool present);
    void set_fault(int slot, bool on);
    void set_mute(int slot, bool on);
    void set_card_error(int slot, bool on);
    void set_apdu(int slot, Bytes command, Bytes response);
    void event(int slot);                                        // queue 5A s 8E cs
    void set_timing(std::optional<Millis> atr_delay, std::optional<Millis> busy, std::optional<Millis> reply_delay);
    void set_events(bool on);
    SlotView slot(int slot) const;
    int slot_count() const;
    void clear_histories();                                      // LED and APDU histories

    // The control protocol of the executable's socket (README.md): one
    // request object in, one reply object out ({"ok": true, ...} or
    // {"ok": false, "error": text}); never throws.
    nlohmann::json command(const nlohmann::json& request);

    struct Impl;

private:
    explicit RackSim(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vqt::test::racksim
