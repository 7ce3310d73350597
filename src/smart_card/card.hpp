#pragma once
// One card in a PC/SC reader: `ManagedCard`, its handle cell `CardCell`, and
// the APDU exchange with its recovery rules.
//
// Ownership and threads:
// - A `ManagedCard` has one owner at a time (the sweep while it probes, then
//   the card's session), which serialises its calls; it is movable, not
//   copyable. Its operations are coroutines that set no deadline of their own.
// - Every card has its own PC/SC context. The card handle lives in a
//   `CardCell` shared by the card and by every blocking job working on it.
//   The cell's lock is only ever try-locked: a second operation while one
//   runs fails at once as busy, it never queues. The lock is held by a
//   blocking job for the length of its PC/SC calls (or briefly by `release`),
//   never across a co_await.
// - Every PC/SC call on a card handle runs on a blocking thread under a
//   reader I/O guard, made in the caller before the job starts and dropped
//   when the job ends. A caller that stops waiting (its deadline passed)
//   abandons the job: the job runs on, keeps the cell locked and its reader
//   counted busy until the PC/SC call returns. Exception: the connect of
//   `create` runs on the caller's thread (the sweep runs it on the pool).
// - `iccid` is a set-once cell safe across threads; `released` is atomic.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "platform/pcsc.hpp"
#include "smart_card/reader_io.hpp"

namespace vqt::smart_card::card {

using reader_io::SharedReaderName;

inline constexpr std::string_view SELECT_EF_ICC = "00A4020C020002";
inline constexpr std::string_view READ_BINARY_EF_ICC = "00B0000108";

// The error of an APDU exchange.
class ApduError {
public:
    enum class Kind { BadRequest, Pcsc, TaskDied, RecreateFailed, Busy };

    static ApduError bad_request(std::string message) { return ApduError(Kind::BadRequest, std::move(message), 0); }
    static ApduError pcsc(std::uint32_t code) { return ApduError(Kind::Pcsc, {}, code); }
    static ApduError task_died(std::string message) { return ApduError(Kind::TaskDied, std::move(message), 0); }
    static ApduError recreate_failed(std::string message) {
        return ApduError(Kind::RecreateFailed, std::move(message), 0);
    }
    static ApduError busy() { return ApduError(Kind::Busy, {}, 0); }

    Kind kind() const noexcept { return kind_; }
    std::uint32_t code() const noexcept { return code_; }  // Pcsc only
    const std::string& text() const noexcept { return text_; }
    bool is_busy() const noexcept { return kind_ == Kind::Busy; }

    // "APDU decode error: {}", "PCSC transmit error: {}", "APDU transmit task died: {}",
    // "card handle recreate failed: {}", "previous card operation still in progress".
    std::string display() const;
    // The variant name and its payload: Busy, Pcsc(RemovedCard), BadRequest("...").
    std::string debug() const;

    friend bool operator==(const ApduError&, const ApduError&) = default;

private:
    ApduError(Kind kind, std::string text, std::uint32_t code) : kind_(kind), text_(std::move(text)), code_(code) {}
    Kind kind_;
    std::string text_;
    std::uint32_t code_;
};

// The error of the other card operations: an `ApduError`, a PC/SC result or a plain text.
class CardError {
public:
    CardError(ApduError e) : value_(std::move(e)) {}  // NOLINT: implicit on purpose
    CardError(platform::pcsc::Error e) : value_(e) {}  // NOLINT
    explicit CardError(std::string text) : value_(std::move(text)) {}

    // The display text: the ApduError's, the PC/SC result's description, or the text.
    std::string message() const;
    bool is_busy() const noexcept;
    const ApduError* apdu() const noexcept { return std::get_if<ApduError>(&value_); }
    const platform::pcsc::Error* pcsc() const noexcept { return std::get_if<platform::pcsc::Error>(&value_); }

private:
    std::variant<ApduError, platform::pcsc::Error, std::string> value_;
};

// The card handle of one card, shared by the card and its blocking jobs.
// When the last reference goes and it still holds a handle, the handle is
// closed on a blocking thread (SCARD_LEAVE_CARD after `release`, else
// SCARD_RESET_CARD), under a reader I/O guard.
class CardCell {
public:
    CardCell(platform::pcsc::Api& api, SharedReaderName reader, platform::pcsc::CardHandle handle);
    ~CardCell();
    CardCell(const CardCell&) = delete;
    CardCell& operator=(const CardCell&) = delete;

    platform::pcsc::Api& api() const noexcept { return *api_; }
    const SharedReaderName& reader() const noexcept { return reader_; }

    // Only ever try-locked (std::unique_lock with std::try_to_lock); guards `handle`.
    std::mutex mutex;
    std::optional<platform::pcsc::CardHandle> handle;
    std::atomic<bool> released{false};

private:
    platform::pcsc::Api* api_;  // immutable after construction
    SharedReaderName reader_;   // immutable after construction
};

// What happens when a session's card turns out to be another card (or none):
// its pool entry is ended with "card_swapped" and a rescan is requested. The
// handler must not block; it is called from `continue_if_same`.
struct CardChanged {
    std::optional<std::uint64_t> session_id;
    std::string client_id;
    std::string reader;
};
using CardChangedHandler = std::function<void(CardChanged)>;
// Replaces the process-wide handler; without one, the served-card pool's
// card-changed task runs (smart_card.hpp).
void set_card_changed_handler(CardChangedHandler handler);

class ManagedCard {
public:
    // Opens the card on a new context (`create_card`); blocks on PC/SC on the caller's thread.
    static std::expected<ManagedCard, CardError> create(const std::string& reader, std::uint32_t protocols,
                                                        platform::pcsc::Api& api = platform::pcsc::real_api());
    // SCardEstablishContext(user) + SCardConnect(shared, protocols). Blocks.
    static std::expected<platform::pcsc::CardHandle, CardError> create_card(platform::pcsc::Api& api,
                                                                           const std::string& reader,
                                                                           std::uint32_t protocols);

    ManagedCard(ManagedCard&&) noexcept = default;
    ManagedCard& operator=(ManagedCard&&) noexcept = default;
    ManagedCard(const ManagedCard&) = delete;
    ManagedCard& operator=(const ManagedCard&) = delete;
    ~ManagedCard() = default;

    // Closes the handle with SCARD_LEAVE_CARD on the blocking pool (no reader
    // I/O guard) and returns at once. While an operation is in flight the
    // close is left to the cell (also LEAVE), after that operation returns.
    void release() &&;

    asio::awaitable<std::expected<std::string, ApduError>> apdu_transmit(std::string apdu_hex);
    asio::awaitable<std::expected<std::string, CardError>> read_iccid();
    asio::awaitable<std::expected<std::string, CardError>> get_iccid();
    asio::awaitable<std::expected<std::string, ApduError>> send_apdu(std::string apdu_hex, std::string client_id);
    asio::awaitable<void> switch_protocol(std::uint32_t target);
    asio::awaitable<void> reconnect();
    asio::awaitable<bool> ensure_same_card(std::string client_id);
    bool continue_if_same(const std::string& client_id, std::optional<std::string> new_iccid);
    asio::awaitable<std::expected<void, CardError>> replace_handle(std::uint32_t protocols, std::uint32_t disposition);
    asio::awaitable<std::expected<void, CardError>> reconnect_handle(std::uint32_t protocols,
                                                                    std::uint32_t disposition);
    asio::awaitable<std::expected<void, CardError>> recreate(std::uint32_t disposition);

    std::optional<std::uint64_t> session_id() const noexcept { return session_id_; }
    void set_session_id(std::uint64_t id) noexcept { session_id_ = id; }
    const std::shared_ptr<CardCell>& cell() const noexcept { return cell_; }
    const SharedReaderName& reader() const noexcept { return reader_; }
    std::optional<std::string> iccid() const;
    std::uint32_t protocol() const noexcept { return protocol_; }

private:
    struct IccidCell {
        mutable std::mutex mutex;
        std::optional<std::string> value;  // set once
    };

    ManagedCard(std::shared_ptr<CardCell> cell, SharedReaderName reader, std::uint32_t protocol)
        : cell_(std::move(cell)), reader_(std::move(reader)), iccid_(std::make_unique<IccidCell>()),
          protocol_(protocol) {}

    asio::awaitable<void> handle_removed_card(const std::string& client_id);

    std::optional<std::uint64_t> session_id_;
    std::shared_ptr<CardCell> cell_;
    SharedReaderName reader_;
    std::unique_ptr<IccidCell> iccid_;
    std::uint32_t protocol_;
};

}  // namespace vqt::smart_card::card
