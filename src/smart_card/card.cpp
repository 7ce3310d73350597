/*
 * Runs commands against one smart card and keeps its connection usable when an exchange fails. An
 * exchange, a reconnect or a handle replacement is packed into a job that owns what it needs, run
 * on a blocking thread and awaited, and the job works on the one handle in the shared cell. Above
 * that raw exchange sit the reading of the card's ICCID, a send with at most one retry, and the
 * protocol switch, which falls back from a reconnect to a new handle. The first ICCID that was
 * read is the card's identity: after a removal the reopened card is compared with it, and a
 * mismatch is passed to the card-changed handler or task. For this reason get_iccid has to succeed
 * before a session can survive a reinsertion.
 */
#include "smart_card/card.hpp"

#include <vector>

#include "base/quote.hpp"
#include "logger/logger.hpp"
#include "smart_card/blocking.hpp"
#include "base/hex.hpp"
#include "smart_card/protocol.hpp"
#include "smart_card/smart_card.hpp"

namespace vqt::smart_card::card {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::smart_card::card";

namespace pcsc = platform::pcsc;
using pcsc::code::INVALID_HANDLE;

std::mutex g_changed_mutex;
CardChangedHandler g_changed_handler;  // guarded by g_changed_mutex

// Renders an ICCID for the log so that a missing one stands out from an empty one: Some("89...")
// against None.
std::string optional_debug(const std::optional<std::string>& v) {
    return v ? "Some(" + quote::text(*v) + ")" : "None";
}

// Closes a handle taken out of a cell. On failure logs `what` and closes it
// once more with SCARD_RESET_CARD, result ignored (the handle's own drop).
void close_handle(pcsc::CardHandle handle, std::uint32_t disposition, std::string_view what, const std::string& reader) {
    auto r = handle.disconnect(disposition);
    if (!r) VQT_DEBUG("{} for reader {} failed: {}", what, reader, r.error().description());
    // Still open after a failure: dropping it disconnects with SCARD_RESET_CARD.
}

// The not-delivered results of an exchange: the command never reached the card.
bool not_delivered(const ApduError& e) {
    // Decides whether send_apdu may send the command a second time, so a code belongs in the list
    // only if the card cannot have acted on the command. Busy, BadRequest and RecreateFailed yield
    // false and go back to the caller as they are. The removed-card code is not listed because
    // send_apdu branches off for it before asking here.
    if (e.kind() == ApduError::Kind::TaskDied) return true;
    if (e.kind() != ApduError::Kind::Pcsc) return false;
    switch (e.code()) {
        case 0x80100003:  // InvalidHandle
        case 0x8010000C:  // NoSmartcard
        case 0x80100017:  // ReaderUnavailable
        case 0x8010001D:  // NoService
        case 0x8010001E:  // ServiceStopped
        case 0x80100066:  // UnresponsiveCard
        case 0x80100067:  // UnpoweredCard
        case 0x80100068:  // ResetCard
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- errors --------------------------------------------------------------------

std::string ApduError::display() const {
    switch (kind_) {
        case Kind::BadRequest: return fmt::format("APDU decode error: {}", text_);
        case Kind::Pcsc: return fmt::format("PCSC transmit error: {}", pcsc::result_description(code_));
        case Kind::TaskDied: return fmt::format("APDU transmit task died: {}", text_);
        case Kind::RecreateFailed: return fmt::format("card handle recreate failed: {}", text_);
        case Kind::Busy: return "previous card operation still in progress";
    }
    // Reached only if kind_ holds none of the five enumerators; the switch has no default, which
    // lets a compiler warn when a new kind is added without a text.
    return {};
}

std::string ApduError::debug() const {
    switch (kind_) {
        case Kind::BadRequest: return "BadRequest(" + quote::text(text_) + ")";
        case Kind::Pcsc: return fmt::format("Pcsc({})", pcsc::result_name(code_));
        case Kind::TaskDied: return "TaskDied(" + quote::text(text_) + ")";
        case Kind::RecreateFailed: return "RecreateFailed(" + quote::text(text_) + ")";
        case Kind::Busy: return "Busy";
    }
    return {};
}

// The two get_if calls rule out the other alternatives, so the final std::get finds the plain
// text. A new alternative in the variant needs its own branch before it.
std::string CardError::message() const {
    if (auto* a = std::get_if<ApduError>(&value_)) return a->display();
    if (auto* p = std::get_if<pcsc::Error>(&value_)) return std::string(p->description());
    return std::get<std::string>(value_);
}

// True only for a failed try-lock of the cell. A PC/SC error is not busy, whatever its code, and
// callers rely on the difference: on busy they leave the handle alone, on other errors they may
// replace it.
bool CardError::is_busy() const noexcept {
    auto* a = std::get_if<ApduError>(&value_);
    return a && a->is_busy();
}

// ---- CardCell ------------------------------------------------------------------

CardCell::CardCell(pcsc::Api& api, SharedReaderName reader, pcsc::CardHandle h)
    : handle(std::move(h)), api_(&api), reader_(std::move(reader)) {}

// The last reference can be the card's or that of an abandoned job, so this may run on the owner's
// thread or on a pool thread.
CardCell::~CardCell() {
    // Last reference: nobody else can hold the lock.
    if (!handle) return;
    // Read here, when no other reference is left, so a release() that came while an operation was
    // running is still honoured.
    auto disposition = released.load() ? pcsc::LEAVE_CARD : pcsc::RESET_CARD;
    // Taken before the job is queued, so there is no gap in which the reader looks idle although a
    // close is pending.
    reader_io::ReaderIoGuard guard(reader_);
    auto queued = blocking::detach([h = std::move(*handle), disposition, guard = std::move(guard)]() mutable {
        auto r = h.disconnect(disposition);
        if (!r) VQT_DEBUG("Closing the card handle for reader {} failed: {}", *guard.reader(), r.error().description());
        { auto done = std::move(guard); }
        // A handle still open after a failure is closed with SCARD_RESET_CARD when `h` goes.
    });
    // Refused: the dropped job closed the handle with SCARD_RESET_CARD here.
    if (!queued) VQT_WARN("Closing the card handle for reader {} on the calling thread: {}", *reader_, queued.error());
    // Moving out of the optional left it engaged with an emptied handle; the reset makes it truly
    // empty.
    handle.reset();
}

// continue_if_same copies the handler under this lock and calls the copy outside it, so the
// previous handler may still be running after this returns.
void set_card_changed_handler(CardChangedHandler handler) {
    std::lock_guard lock(g_changed_mutex);
    g_changed_handler = std::move(handler);
}

// ---- ManagedCard: opening and release --------------------------------------------

std::expected<pcsc::CardHandle, CardError> ManagedCard::create_card(pcsc::Api& api, const std::string& reader,
                                                                   std::uint32_t protocols) {
    auto ctx = pcsc::Context::establish(api, pcsc::SCOPE_USER);
    if (!ctx) return std::unexpected(CardError(ctx.error()));
    auto handle = pcsc::CardHandle::connect(std::move(*ctx), reader, pcsc::SHARE_SHARED, protocols);
    if (!handle) return std::unexpected(CardError(handle.error()));  // the context went with the failed connect
    return std::move(*handle);
}

std::expected<ManagedCard, CardError> ManagedCard::create(const std::string& reader, std::uint32_t protocols,
                                                         pcsc::Api& api) {
    VQT_DEBUG("ManagedCard::new() called. Reader: '{}', Protocol: {}", reader, protocol::protocols_debug(protocols));
    auto handle = create_card(api, reader, protocols);
    if (!handle) return std::unexpected(handle.error());
    VQT_DEBUG("Card successfully created for reader: '{}'", reader);
    // The card, its cell and the I/O guards made from it share this one name string.
    auto name = std::make_shared<const std::string>(reader);
    auto cell = std::make_shared<CardCell>(api, name, std::move(*handle));
    return ManagedCard(std::move(cell), std::move(name), protocols);
}

void ManagedCard::release() && {
    // Taking the cell out leaves this object without one, so a second release() returns at the
    // next check. The other operations use the cell unchecked and must not be called afterwards.
    auto cell = std::move(cell_);
    if (!cell) return;
    // Has to come before the try-lock: if the lock is taken, this flag is all that tells the
    // cell's destructor to leave the card alone instead of resetting it.
    cell->released.store(true);
    std::optional<pcsc::CardHandle> handle;
    {
        std::unique_lock lock(cell->mutex, std::try_to_lock);
        // The operation in flight holds the cell; it closes with LEAVE when the last reference goes.
        if (!lock) return;
        handle = std::move(cell->handle);
        // The moved-from optional still counts as holding a value. Without the reset the cell's
        // destructor would try to close the handle a second time.
        cell->handle.reset();
    }
    if (!handle) return;
    // The disconnect can take as long as the daemon likes: it runs on the
    // blocking pool. No reader I/O guard: a released card is no stuck
    // operation, and the sweep must not wait for it before it goes on.
    blocking::detach([h = std::move(*handle), reader = reader_]() mutable {
        auto r = h.disconnect(pcsc::LEAVE_CARD);
        if (!r) VQT_DEBUG("Releasing the card handle for reader {} failed: {}", *reader, r.error().description());
        // On failure the handle is still open: dropping it closes it with SCARD_RESET_CARD.
    });
}

std::optional<std::string> ManagedCard::iccid() const {
    std::lock_guard lock(iccid_->mutex);
    return iccid_->value;
}

// ---- the exchange ------------------------------------------------------------------

asio::awaitable<std::expected<std::string, ApduError>> ManagedCard::apdu_transmit(std::string apdu_hex) {
    // Decoded before the guard and the job exist, so malformed hex costs no reader access and does
    // not mark the reader busy.
    auto bytes = hex::decode(apdu_hex);
    if (!bytes) {
        VQT_ERROR("Failed to decode APDU '{}': {}", apdu_hex, bytes.error());
        co_return std::unexpected(ApduError::bad_request(bytes.error()));
    }
    // The job captures its own cell reference, guard and bytes, and not `this`: it can outlive
    // both the awaiting coroutine and the card object.
    auto job = [cell = cell_, guard = reader_io::ReaderIoGuard(reader_),
                tx = std::move(*bytes)]() -> std::expected<std::string, ApduError> {
        std::vector<std::uint8_t> rx(pcsc::RECEIVE_BUFFER_SIZE, 0);
        std::unique_lock lock(cell->mutex, std::try_to_lock);
        if (!lock) return std::unexpected(ApduError::busy());
        // The cell is empty after a resetting replace_handle could not open a new handle.
        // Reporting it as an invalid handle puts it among the not-delivered results, so send_apdu
        // tries to open the card again.
        if (!cell->handle) return std::unexpected(ApduError::pcsc(INVALID_HANDLE));
        auto n = cell->handle->transmit(tx, rx);
        if (!n) {
            VQT_ERROR("APDU transmit failed: {}", n.error().description());
            return std::unexpected(ApduError::pcsc(n.error().code));
        }
        // Encodes only the bytes received, status word included: an answer of 10 bytes becomes 20
        // lower-case digits, of which the last four are the status.
        return hex::encode_lower(std::span(rx.data(), *n));
    };
    // Two results are nested here: the outer one fails when the job itself died, the inner one
    // carries the outcome of the exchange.
    auto result = co_await blocking::run(std::move(job));
    if (!result) co_return std::unexpected(ApduError::task_died(result.error()));
    co_return std::move(*result);
}

// Uses apdu_transmit and not send_apdu, so a failure here starts no recovery. handle_removed_card
// calls this function, and recovery at this point could lead back into it.
asio::awaitable<std::expected<std::string, CardError>> ManagedCard::read_iccid() {
    VQT_DEBUG("read_iccid() started for reader: {}", *reader_);
    auto select = co_await apdu_transmit(std::string(SELECT_EF_ICC));
    if (!select) co_return std::unexpected(CardError(select.error()));
    // Any other status is a failure, even one that only announces more data; there is no follow-up
    // command.
    if (select->size() < 4 || !select->ends_with("9000"))
        co_return std::unexpected(CardError(fmt::format("SELECT EF_ICC failed with status: {}", *select)));
    auto read = co_await apdu_transmit(std::string(READ_BINARY_EF_ICC));
    if (!read) co_return std::unexpected(CardError(read.error()));
    if (read->size() < 4 || !read->ends_with("9000"))
        co_return std::unexpected(CardError(fmt::format("READ BINARY EF_ICC returned unexpected status: {}", *read)));
    // Cuts off the status word; the size check above keeps the subtraction from wrapping. A full
    // answer has 20 digits, 20 - 4 = 16 remain, and they decode to the 8 bytes required below.
    auto data = hex::decode(std::string_view(*read).substr(0, read->size() - 4));
    if (!data) co_return std::unexpected(CardError(fmt::format("Failed to decode ICCID hex: {}", data.error())));
    if (data->size() != 8)
        co_return std::unexpected(CardError(fmt::format("EF_ICC READ BINARY returned {} bytes, expected 8", data->size())));
    // Gives 16 upper-case digits in the card's byte order. continue_if_same compares ICCIDs as
    // plain text, so the stored and the new value must both be made this way.
    auto iccid = hex::encode_upper(*data);
    VQT_DEBUG("Final ICCID: {}", iccid);
    co_return iccid;
}

asio::awaitable<std::expected<std::string, CardError>> ManagedCard::get_iccid() {
    if (auto cached = iccid()) {
        VQT_DEBUG("Returning cached ICCID for reader {}: {}", *reader_, *cached);
        co_return *cached;
    }
    auto read = co_await read_iccid();
    if (!read) co_return std::unexpected(read.error());
    // Locked only after the read has finished, because a mutex must not be held across a co_await.
    std::lock_guard lock(iccid_->mutex);
    // The first value stays, even if the handle is replaced later: it is the identity that
    // continue_if_same compares against.
    if (!iccid_->value) iccid_->value = *read;
    co_return *iccid_->value;
}

// Makes at most two attempts. The second happens only when the first is known not to have reached
// the card, since repeating a command that the card has already executed could change its state
// twice.
asio::awaitable<std::expected<std::string, ApduError>> ManagedCard::send_apdu(std::string apdu_hex,
                                                                             std::string client_id) {
    VQT_TRACE_FROM(client_id, "{} Sending APDU command: {}", client_id, apdu_hex);
    auto first = co_await apdu_transmit(apdu_hex);
    if (first) {
        VQT_TRACE_FROM(client_id, "{} APDU response: {}", client_id, quote::text(*first));
        co_return first;
    }
    // Refers into `first`, which therefore has to stay alive and unmoved while `e` is in use.
    const ApduError& e = first.error();
    // The command is not repeated here even if the same card is back, because its reset has wiped
    // the state built up by earlier commands. The caller gets the removed-card error in both cases
    // and has to start its exchange over.
    if (e.kind() == ApduError::Kind::Pcsc && e.code() == pcsc::code::REMOVED_CARD) {
        co_await handle_removed_card(client_id);
        co_return first;
    }
    if (!not_delivered(e)) {
        VQT_ERROR_FROM(client_id, "{} Failed to send APDU: {}. Not retried: the command may have reached the card.",
                       client_id, e.display());
        co_return first;
    }
    VQT_ERROR_FROM(client_id, "{} Failed to send APDU: {}. Command not delivered - attempting to recreate card...",
                   client_id, e.display());
    // With LEAVE the new handle is opened before the old one is closed, so a failed attempt keeps
    // the old handle in the cell.
    auto recreated = co_await recreate(pcsc::LEAVE_CARD);
    if (!recreated) {
        VQT_ERROR_FROM(client_id, "{} Failed to recreate card after APDU failure: {}", client_id,
                       recreated.error().message());
        // This replaces the error of the first attempt, which from here on is found only in the
        // log.
        co_return std::unexpected(ApduError::recreate_failed(recreated.error().message()));
    }
    // Calls the raw exchange, so a second failure is returned whatever its code and cannot start
    // another round.
    auto second = co_await apdu_transmit(apdu_hex);
    if (!second) {
        VQT_ERROR_FROM(client_id, "{} Retry failed: could not send APDU after recreate: {}", client_id,
                       second.error().display());
        co_return second;
    }
    VQT_TRACE_FROM(client_id, "{} APDU response (after recreate): {}", client_id, quote::text(*second));
    co_return second;
}

asio::awaitable<void> ManagedCard::handle_removed_card(const std::string& client_id) {
    // Stays empty when the card cannot be reopened or its ICCID cannot be read; continue_if_same
    // treats both like a different card.
    std::optional<std::string> new_iccid;
    auto recreated = co_await recreate(pcsc::LEAVE_CARD);
    if (!recreated) {
        VQT_WARN_FROM(client_id, "{} Card removed from reader {} and not reopened: {}", client_id, *reader_,
                      recreated.error().message());
    } else {
        auto read = co_await read_iccid();
        if (read) new_iccid = std::move(*read);
    }
    if (continue_if_same(client_id, std::move(new_iccid)))
        VQT_INFO_FROM(client_id,
                      "{} Card in reader {} was reinserted (same ICCID); the session continues after a reset",
                      client_id, *reader_);
}

bool ManagedCard::continue_if_same(const std::string& client_id, std::optional<std::string> new_iccid) {
    // Both values must be present and equal. If get_iccid never succeeded, `stored` is empty and
    // even a good new reading counts as a changed card.
    auto stored = iccid();
    if (stored && new_iccid && *stored == *new_iccid) return true;
    VQT_WARN_FROM(client_id, "{} Card in reader {} changed (ICCID {} → {}): ending the session and rescanning",
                  client_id, *reader_, optional_debug(stored), optional_debug(new_iccid));
    // Copied out so that the call runs without the lock; a handler that itself calls
    // set_card_changed_handler would otherwise deadlock.
    CardChangedHandler handler;
    {
        std::lock_guard lock(g_changed_mutex);
        handler = g_changed_handler;
    }
    CardChanged changed{session_id_, client_id, *reader_};
    if (handler) handler(std::move(changed));
    else spawn_card_changed_task(std::move(changed));
    return false;
}

asio::awaitable<bool> ManagedCard::ensure_same_card(std::string client_id) {
    auto read = co_await read_iccid();
    // Busy says nothing about which card is present, so the answer is false but no change is
    // reported and the session is not ended from here.
    if (!read && read.error().is_busy()) {
        VQT_WARN_FROM(client_id, "{} Card in reader {} not verified: {}", client_id, *reader_, read.error().message());
        co_return false;
    }
    // Any other failure, an unexpected status included, is passed on as "no card" and reports a
    // change.
    if (!read) co_return continue_if_same(client_id, std::nullopt);
    co_return continue_if_same(client_id, std::move(*read));
}

// ---- handle changes ----------------------------------------------------------------

asio::awaitable<std::expected<void, CardError>> ManagedCard::reconnect_handle(std::uint32_t protocols,
                                                                             std::uint32_t disposition) {
    // Keeps the existing handle and its context and only renegotiates the connection, in contrast
    // to replace_handle, which opens both anew.
    auto job = [cell = cell_, guard = reader_io::ReaderIoGuard(reader_), protocols,
                disposition]() -> std::expected<void, CardError> {
        std::unique_lock lock(cell->mutex, std::try_to_lock);
        if (!lock) return std::unexpected(CardError(ApduError::busy()));
        // A plain text error is not busy, so switch_protocol and reconnect go on to
        // replace_handle, which can fill an empty cell.
        if (!cell->handle) return std::unexpected(CardError(std::string("no card handle")));
        auto r = cell->handle->reconnect(pcsc::SHARE_SHARED, protocols, disposition);
        if (!r) return std::unexpected(CardError(r.error()));
        return {};
    };
    auto result = co_await blocking::run(std::move(job));
    if (!result) co_return std::unexpected(CardError(fmt::format("reconnect task died: {}", result.error())));
    co_return std::move(*result);
}

asio::awaitable<std::expected<void, CardError>> ManagedCard::replace_handle(std::uint32_t protocols,
                                                                           std::uint32_t disposition) {
    auto job = [cell = cell_, guard = reader_io::ReaderIoGuard(reader_), protocols,
                disposition]() -> std::expected<void, CardError> {
        std::unique_lock lock(cell->mutex, std::try_to_lock);
        if (!lock) return std::unexpected(CardError(ApduError::busy()));
        const std::string& reader = *cell->reader();
        // For a reset the old handle is closed first. In the other order its reset would hit the
        // connection just opened, and the fresh handle's next call would report a reset card.
        if (disposition == pcsc::RESET_CARD) {
            if (cell->handle) {
                pcsc::CardHandle old = std::move(*cell->handle);
                // Clears the cell before the connect. If that fails, the cell stays empty and
                // later exchanges report an invalid handle instead of using a closed one.
                cell->handle.reset();
                close_handle(std::move(old), disposition, "Disconnecting the old card handle", reader);
            }
            auto fresh = create_card(cell->api(), reader, protocols);
            if (!fresh) return std::unexpected(fresh.error());
            cell->handle = std::move(*fresh);
            return {};
        }
        // Without a reset the new handle comes first, so a failed connect returns with the old
        // handle still in place.
        auto fresh = create_card(cell->api(), reader, protocols);
        if (!fresh) return std::unexpected(fresh.error());
        std::optional<pcsc::CardHandle> old = std::move(cell->handle);
        cell->handle = std::move(*fresh);
        if (old) close_handle(std::move(*old), disposition, "Disconnecting the old card handle", reader);
        return {};
    };
    auto result = co_await blocking::run(std::move(job));
    if (!result) co_return std::unexpected(CardError(fmt::format("recreate task died: {}", result.error())));
    co_return std::move(*result);
}

// Reopens with the protocol in force, not one that was merely attempted; switch_protocol depends
// on this to get back after a failed switch.
asio::awaitable<std::expected<void, CardError>> ManagedCard::recreate(std::uint32_t disposition) {
    auto r = co_await replace_handle(protocol_, disposition);
    if (r) VQT_INFO("Successfully recreated card object for reader: {}", *reader_);
    co_return r;
}

asio::awaitable<void> ManagedCard::switch_protocol(std::uint32_t target) {
    if (target == protocol_) co_return;
    auto target_name = protocol::protocol_name(target);
    VQT_INFO("Switching card protocol to {} for reader: {}", target_name, *reader_);
    auto r = co_await reconnect_handle(target, pcsc::RESET_CARD);
    if (r) {
        // Changed only once the card has accepted the protocol, here and after the replacement
        // below, so that recreate and reconnect keep using one that worked.
        protocol_ = target;
        co_return;
    }
    // Replacing the handle needs the same cell lock, so there is no point in going on while
    // another operation holds it.
    if (r.error().is_busy()) {
        VQT_WARN("Failed to switch card protocol to {} for reader {}: {}. Keeping {}.", target_name, *reader_,
                 r.error().message(), protocol::protocol_name(protocol_));
        co_return;
    }
    VQT_WARN("Failed to switch card protocol to {} for reader {}: {}. Will try to recreate.", target_name, *reader_,
             r.error().message());
    auto replaced = co_await replace_handle(target, pcsc::RESET_CARD);
    if (replaced) {
        protocol_ = target;
        co_return;
    }
    VQT_ERROR("Failed to recreate card with protocol {} for reader {}: {}. Keeping {}.", target_name, *reader_,
              replaced.error().message(), protocol::protocol_name(protocol_));
    // The failed replacement may have closed the old handle and left the cell empty. This opens
    // the card again with the previous protocol, which protocol_ still holds.
    auto reopened = co_await recreate(pcsc::LEAVE_CARD);
    if (!reopened) VQT_ERROR("Failed to reopen card for reader {}: {}", *reader_, reopened.error().message());
}

asio::awaitable<void> ManagedCard::reconnect() {
    VQT_DEBUG("Attempting to reconnect card for reader: {}", *reader_);
    // Resets the card although the protocol stays the same, so selections made by earlier commands
    // are lost.
    auto r = co_await reconnect_handle(protocol_, pcsc::RESET_CARD);
    if (r) {
        VQT_DEBUG("Card reconnected successfully for reader: {}", *reader_);
        co_return;
    }
    if (r.error().is_busy()) {
        VQT_WARN("Failed to reconnect card: {} for reader: {}", r.error().message(), *reader_);
        co_return;
    }
    VQT_WARN("Failed to reconnect card: {} for reader: {}. Will try to recreate.", r.error().message(), *reader_);
    // If this fails too, the cell can be left empty; the next send_apdu then sees an invalid
    // handle and makes its own attempt to reopen the card.
    auto recreated = co_await recreate(pcsc::RESET_CARD);
    if (!recreated)
        VQT_ERROR("Failed to recreate card after reconnect failure for reader {}: {}", *reader_,
                  recreated.error().message());
}

}  // namespace vqt::smart_card::card
