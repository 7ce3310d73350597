#pragma once
// Learns card details from the APDU traffic that the server runs through a
// reader card's session, without sending a single APDU of its own.
//
// The card session hands every successful exchange to `sniff`. The sniffer
// follows which elementary file the card has selected (plain and
// secure-messaging SELECT by file identifier), reassembles responses that
// arrive in GET RESPONSE chains (at most 4096 bytes), takes the plain body
// out of a secure-messaging response when the card returned it unencrypted,
// and decodes EF_Application_Identification (0501h) and EF_Identification
// (0520h). What it learns (card type, structure version, expiry, company name
// and address) goes into the card's registry entry, only for a card that is
// already registered and only when a value changed; the registry saves the
// file and announces the change ("global-card-config-updated").
//
// Files: apdu_sniffer.cpp (state, file tracking, chains, plain bodies),
// apdu_sniffer/files.cpp (the two card files, registry writes),
// apdu_sniffer/text.cpp (Name, TimeReal and card text).
//
// Ownership and threads: STATE is one process-wide map behind one lock
// (`states()`), taken only for short sections without I/O; a poisoned lock is
// taken over with its data unchanged. Every function may be called from any
// thread or task. `sniff` never blocks on I/O: registry writes run detached
// on the pool for blocking work.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/cards.hpp"
#include "rt/poison_mutex.hpp"

namespace vqt::apdu_sniffer {

inline constexpr std::uint16_t EF_APPLICATION_IDENTIFICATION = 0x0501;
inline constexpr std::uint16_t EF_IDENTIFICATION = 0x0520;

// The longest GET RESPONSE chain that is reassembled; a longer one is dropped.
inline constexpr std::size_t MAX_CHAIN_BYTES = 4096;

// A SELECT waiting for its GET RESPONSE chain; `fid` is none when the SELECT
// named no usable file identifier.
struct PendingSelect {
    std::optional<std::uint16_t> fid;
    bool operator==(const PendingSelect&) const = default;
};
// A READ BINARY at offset 0 of `fid` waiting for its GET RESPONSE chain.
struct PendingRead {
    std::uint16_t fid;
    bool operator==(const PendingRead&) const = default;
};
using Pending = std::variant<std::monostate, PendingSelect, PendingRead>;

// What the sniffer knows about one card.
struct SniffState {
    std::vector<std::uint8_t> buffer;     // GET RESPONSE data collected so far
    std::optional<std::uint16_t> selected;  // the card's current elementary file, when known
    Pending pending;                      // what the running chain completes
};

using StateMap = std::unordered_map<std::string, SniffState>;

// Follows one exchange: `command_hex` as sent, `response_hex` as received
// with its status word (hex digits in either case). Never fails.
void sniff(std::string_view card_number, std::string_view command_hex, std::string_view response_hex);

// Drops what is known about one card / about every card.
void forget(std::string_view card_number);
void forget_all();

// The locked map (for this module and its tests).
rt::PoisonMutex<StateMap>::Guard states();

// The plain body of a response (status word included): the value of a
// leading plain-value data object (81h), or, in a plain exchange, the whole
// data. None unless the status word is 90 00 and there is data.
std::optional<std::vector<std::uint8_t>> extract_plain_body(std::span<const std::uint8_t> response,
                                                            bool secure_messaging);

// The processing status of a secure-messaging response (its data objects,
// without the status word): false only when a 2-byte DO 99h is not 90 00.
bool secure_status_ok(std::span<const std::uint8_t> data);

// Decodes `body` as file `fid` when it is one of the two card files.
void parse_ef(const std::string& card_number, std::uint16_t fid, std::span<const std::uint8_t> body);
void parse_ef_application_identification(const std::string& card_number, std::span<const std::uint8_t> body);
void parse_ef_identification(const std::string& card_number, std::span<const std::uint8_t> body);

// The text of a Name's 35 text bytes in `code_page`: trailing 00h, 20h and
// FFh removed, then decoded (1: windows-1252, 2-8: ISO/IEC 8859-2 to -8,
// 9: windows-1254, 10: 8859-10, 11: windows-874, 13-16: 8859-13 to -16,
// any other: UTF-8 with replacement). Control characters (C0, DEL, C1) and
// the non-characters U+FFFE/U+FFFF become U+FFFD, so the text is always
// printable, valid UTF-8.
std::string decode_name(std::uint8_t code_page, std::span<const std::uint8_t> bytes);
// Log form of a 36-byte Name: [cp=N] "text".
std::string name_str(std::span<const std::uint8_t> name);
// Log form of a 4-byte TimeReal: "2030-01-01 00:00:00 UTC (ts=1893456000)", or "<unset>" for 0.
std::string time_real(std::span<const std::uint8_t> bytes);

// Runs `config::cards::mutate_card_config` with `change` on the pool for
// blocking work, detached. `file_name` is "EF_Identification" or
// "EF_Application_Identification".
void persist_sniffed(std::string card_number, std::string file_name, config::cards::CardChange change);

#ifdef VQT_TEST_HOOKS
namespace testing {
// Waits until no registry write of the sniffer is running; false at the deadline.
bool wait_for_writes(std::chrono::milliseconds deadline);
}  // namespace testing
#endif

}  // namespace vqt::apdu_sniffer
