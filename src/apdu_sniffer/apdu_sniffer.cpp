// File tracking: SELECT, READ BINARY and GET RESPONSE chains per card, and
// the plain body of a response.
#include "apdu_sniffer/apdu_sniffer.hpp"

#include <utility>

#include "base/hex.hpp"

namespace vqt::apdu_sniffer {
namespace {

// Tracks, per card, which elementary file is selected and hands the readable content of files read
// from offset 0 to the decoders. `sniff` takes one command with its response, ends a running chain
// unless the command is a plain GET RESPONSE, and routes SELECT and READ BINARY to their handlers.
// When the response is still to be fetched, the handler only records a pending operation, which
// the following GET RESPONSE exchanges complete. This state sits in one locked map, and a card's
// exchanges must arrive in the order they took place.
constexpr std::uint8_t CLA_PLAIN = 0x00;
constexpr std::uint8_t CLA_SECURE = 0x0C;
constexpr std::uint8_t INS_SELECT = 0xA4;
constexpr std::uint8_t INS_READ_BINARY = 0xB0;
constexpr std::uint8_t INS_GET_RESPONSE = 0xC0;
constexpr std::uint8_t SW1_MORE_DATA = 0x61;
constexpr std::uint8_t TAG_PLAIN_VALUE = 0x81;
constexpr std::uint8_t TAG_ENCRYPTED = 0x87;
constexpr std::uint8_t TAG_PROCESSING_STATUS = 0x99;

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

rt::PoisonMutex<StateMap>& state_cell() {
    static rt::PoisonMutex<StateMap> STATE;
    return STATE;
}

// Only the last two bytes count, so this works on a single response and on a reassembled chain
// alike; fewer than two bytes is a failure.
bool status_ok(View response) {
    const auto n = response.size();
    return n >= 2 && response[n - 2] == 0x90 && response[n - 1] == 0x00;
}

// Header of the BER-TLV data object whose tag is at `pos`: the header size
// (tag and length bytes) and the value's length. None when the length byte
// is missing, is 80h or 85h-FFh, or announces more length bytes than remain.
struct DoHeader {
    std::size_t header;
    std::uint64_t length;
};

// Only the header is checked against the data; the value may still overrun it, so callers compare
// `length` with what remains. For example, 81 82 01 00 gives header 4 and length 256.
std::optional<DoHeader> read_do_header(View data, std::size_t pos) {
    if (pos + 1 >= data.size()) return std::nullopt;
    const std::uint8_t first = data[pos + 1];
    if (first < 0x80) return DoHeader{2, first};
    if (first < 0x81 || first > 0x84) return std::nullopt;
    const std::size_t count = first - 0x80u;
    if (pos + 2 + count > data.size()) return std::nullopt;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data[pos + 2 + i];
    return DoHeader{2 + count, length};
}

// Ends a running chain (any command but GET RESPONSE does).
void cancel_chain(const std::string& key) {
    auto guard = states();
    auto it = guard->find(key);
    if (it == guard->end()) return;
    auto& s = it->second;
    // The outcome of an abandoned SELECT is never seen, so neither the old nor the new file can be
    // taken as current. An abandoned READ BINARY leaves the selection as it was.
    if (std::holds_alternative<PendingSelect>(s.pending)) s.selected.reset();
    s.pending = std::monostate{};
    s.buffer.clear();
}

void on_get_response(const std::string& key, const Bytes& response) {
    std::uint16_t fid = 0;
    Bytes assembled;
    {
        auto guard = states();
        auto it = guard->find(key);
        if (it == guard->end()) return;
        auto& s = it->second;
        // Nothing is waiting, for example after a chained read at a non-zero offset, so the data
        // is ignored.
        if (std::holds_alternative<std::monostate>(s.pending)) return;
        const auto n = response.size();
        if (n >= 2 && response[n - 2] == SW1_MORE_DATA) {
            const std::size_t piece = n - 2;
            if (s.buffer.size() + piece > MAX_CHAIN_BYTES) {
                // As in `cancel_chain`, a lost SELECT makes the current file unknown. The swap
                // releases the buffer's memory, which `clear` would keep, and the pieces still to
                // come find nothing pending.
                if (std::holds_alternative<PendingSelect>(s.pending)) s.selected.reset();
                s.pending = std::monostate{};
                Bytes().swap(s.buffer);
            } else {
                s.buffer.insert(s.buffer.end(), response.begin(), response.begin() + static_cast<std::ptrdiff_t>(piece));
            }
            return;
        }
        // Any status other than 61 xx ends the chain, errors included. The last piece goes in with
        // its status word, because the checks below read it from the end of `assembled`.
        assembled = std::exchange(s.buffer, Bytes{});
        assembled.insert(assembled.end(), response.begin(), response.end());
        const Pending done = std::exchange(s.pending, std::monostate{});
        if (const auto* select = std::get_if<PendingSelect>(&done)) {
            // `status_ok` has to run first: it proves the two bytes that the subtraction removes.
            // If either check fails, the earlier selection stays.
            if (status_ok(assembled) && secure_status_ok(View(assembled).first(assembled.size() - 2)))
                s.selected = select->fid;
            return;
        }
        fid = std::get<PendingRead>(done).fid;
    }
    // Runs after the guard's scope has closed, since decoding looks up the registry and may queue
    // a write. The flag is fixed at true because `sniff` starts chains only for secure-messaging
    // commands.
    if (auto body = extract_plain_body(assembled, true)) parse_ef(key, fid, *body);
}

void on_select(const std::string& key, const Bytes& command, const Bytes& response, bool chained) {
    const std::uint8_t cla = command[0];
    std::optional<std::uint16_t> fid;
    // P1 = 02h selects an elementary file by identifier. Plain 00 A4 02 0C 02 05 20 carries it in
    // bytes 5 and 6, giving 0520h; under secure messaging it follows 81 02, in bytes 7 and 8.
    // Other forms leave `fid` none.
    if (command.size() >= 7 && command[2] == 0x02) {
        if (cla == CLA_PLAIN && command[4] == 0x02) {
            fid = static_cast<std::uint16_t>(command[5] << 8 | command[6]);
        } else if (cla == CLA_SECURE && command.size() >= 9 && command[5] == TAG_PLAIN_VALUE && command[6] == 0x02) {
            fid = static_cast<std::uint16_t>(command[7] << 8 | command[8]);
        }
    }
    auto guard = states();
    // Creates the entry if needed; the other handlers only look one up, so tracking of a card
    // starts with its first SELECT.
    auto& s = (*guard)[key];
    if (chained) {
        s.pending = PendingSelect{fid};
        return;
    }
    if (!status_ok(response)) return;
    if (cla == CLA_SECURE && !secure_status_ok(View(response).first(response.size() - 2))) return;
    // May store none: the card did change its selection, but to something this code has no
    // identifier for, so later reads must not be credited to the old file.
    s.selected = fid;
}

void on_read_binary(const std::string& key, const Bytes& command, const Bytes& response, bool chained) {
    if (command.size() < 4 || (command[2] & 0x80) != 0) {
        // Short file identifier addressing selects a file we cannot name.
        auto guard = states();
        if (auto it = guard->find(key); it != guard->end()) it->second.selected.reset();
        return;
    }
    // The decoders use fixed offsets from the start of the file, so a read from further in cannot
    // be decoded.
    if (command[2] != 0 || command[3] != 0) return;
    std::uint16_t fid = 0;
    {
        auto guard = states();
        auto it = guard->find(key);
        if (it == guard->end() || !it->second.selected) return;
        fid = *it->second.selected;
        if (chained) {
            it->second.pending = PendingRead{fid};
            return;
        }
    }
    if (auto body = extract_plain_body(response, command[0] == CLA_SECURE)) parse_ef(key, fid, *body);
}

}  // namespace

rt::PoisonMutex<StateMap>::Guard states() { return state_cell().lock(); }

bool secure_status_ok(View data) {
    std::size_t pos = 0;
    while (pos < data.size()) {
        const auto header = read_do_header(data, pos);
        if (!header) return true;
        // Cannot wrap, because `read_do_header` returns only headers that fit in the data.
        const std::size_t rest = data.size() - pos - header->header;
        if (header->length > rest) return true;
        const std::size_t value = pos + header->header;
        if (data[pos] == TAG_PROCESSING_STATUS) {
            if (header->length != 2) return true;
            // For 81 01 04 99 02 63 00 the first object moves `pos` to 3, where the status 63 00
            // gives false.
            return data[value] == 0x90 && data[value + 1] == 0x00;
        }
        pos = value + static_cast<std::size_t>(header->length);
    }
    return true;
}

std::optional<Bytes> extract_plain_body(View response, bool secure_messaging) {
    if (response.size() < 3 || !status_ok(response)) return std::nullopt;
    const View data = response.first(response.size() - 2);
    if (data[0] == TAG_PLAIN_VALUE) {
        const auto header = read_do_header(data, 0);
        if (!header || header->length > data.size() - header->header) return std::nullopt;
        const auto value = data.subspan(header->header, static_cast<std::size_t>(header->length));
        return Bytes(value.begin(), value.end());
    }
    if (data[0] == TAG_ENCRYPTED || secure_messaging) return std::nullopt;
    return Bytes(data.begin(), data.end());
}

void sniff(std::string_view card_number, std::string_view command_hex, std::string_view response_hex) {
    auto command = smart_card::hex::decode(command_hex);
    auto response = smart_card::hex::decode(response_hex);
    if (!command || !response || command->size() < 2) return;
    const std::string key(card_number);
    const std::uint8_t cla = (*command)[0];
    const std::uint8_t ins = (*command)[1];
    // Must be tested before `cancel_chain`, which would discard the very chain this command
    // continues.
    if (cla == CLA_PLAIN && ins == INS_GET_RESPONSE) {
        on_get_response(key, *response);
        return;
    }
    // Comes before the class filter, so a command of any other class ends the chain too.
    cancel_chain(key);
    if (cla != CLA_PLAIN && cla != CLA_SECURE) return;
    // A bare 61 xx carries no data yet; the whole response follows through GET RESPONSE.
    const bool chained = cla == CLA_SECURE && response->size() == 2 && (*response)[0] == SW1_MORE_DATA;
    if (ins == INS_SELECT) {
        on_select(key, *command, *response, chained);
    } else if (ins == INS_READ_BINARY) {
        on_read_binary(key, *command, *response, chained);
    }
}

void forget(std::string_view card_number) {
    auto guard = states();
    if (auto it = guard->find(std::string(card_number)); it != guard->end()) guard->erase(it);
}

void forget_all() { states()->clear(); }

// Call it without holding the `states()` guard. Any other identifier is ignored.
void parse_ef(const std::string& card_number, std::uint16_t fid, View body) {
    if (fid == EF_APPLICATION_IDENTIFICATION) {
        parse_ef_application_identification(card_number, body);
    } else if (fid == EF_IDENTIFICATION) {
        parse_ef_identification(card_number, body);
    }
}

}  // namespace vqt::apdu_sniffer
