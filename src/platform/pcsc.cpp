/*
 * Connects the Api interface to the system's PC/SC library and manages the lifetime of contexts
 * and card connections on top of it. RealApi makes the library calls and reports failures as
 * 32-bit codes, which result_name() and result_description() translate through one table. A
 * Context owns a raw context, and an open CardHandle shares its Context, so the context is not
 * released while a card connection still needs it. Both reach the library only through the Api
 * behind the Context, so another implementation can take the place of RealApi.
 */
#include "platform/pcsc.hpp"

#include <winscard.h>

#include <array>
#include <cstring>
#include <utility>

namespace vqt::platform::pcsc {

namespace {

// One row of the table below. The views point to string literals, so the texts that the lookup
// functions return stay valid for the whole run.
struct ResultText {
    std::uint32_t code;
    std::string_view name;
    std::string_view description;
};

// Every code of the two PC/SC ranges, SCARD_F_INTERNAL_ERROR .. SCARD_E_SERVER_TOO_BUSY
// and SCARD_W_UNSUPPORTED_CARD .. SCARD_W_CACHE_ITEM_TOO_BIG. Each code has a name of its
// own, so a log line tells which code was seen. pcsc-lite's header also gives 0x8010001F
// the name UNSUPPORTED_FEATURE (and keeps 0x80100022 for it only in a comment); the
// names here are the ones each code has on every platform: 0x8010001F is UNEXPECTED,
// 0x80100022 UNSUPPORTED_FEATURE. The cache-item codes are not in pcsc-lite's header.
constexpr std::array<ResultText, 49 + 14> RESULTS{{
    {0x80100001, "InternalError", "An internal consistency check failed"},
    {0x80100002, "Cancelled", "The action was cancelled by an SCardCancel request"},
    {0x80100003, "InvalidHandle", "The supplied handle was invalid"},
    {0x80100004, "InvalidParameter", "One or more of the supplied parameters could not be properly interpreted"},
    {0x80100005, "InvalidTarget", "Registry startup information is missing or invalid"},
    {0x80100006, "NoMemory", "Not enough memory available to complete this command"},
    {0x80100007, "WaitedTooLong", "An internal consistency timer has expired"},
    {0x80100008, "InsufficientBuffer", "The data buffer to receive returned data is too small for the returned data"},
    {0x80100009, "UnknownReader", "The specified reader name is not recognized"},
    {0x8010000A, "Timeout", "The user-specified timeout value has expired"},
    {0x8010000B, "SharingViolation", "The smart card cannot be accessed because of other connections outstanding"},
    {0x8010000C, "NoSmartcard", "The operation requires a Smart Card, but no Smart Card is currently in the device"},
    {0x8010000D, "UnknownCard", "The specified smart card name is not recognized"},
    {0x8010000E, "CantDispose", "The system could not dispose of the media in the requested manner"},
    {0x8010000F, "ProtoMismatch", "The requested protocols are incompatible with the protocol currently in use with the smart card"},
    {0x80100010, "NotReady", "The reader or smart card is not ready to accept commands"},
    {0x80100011, "InvalidValue", "One or more of the supplied parameters values could not be properly interpreted"},
    {0x80100012, "SystemCancelled", "The action was cancelled by the system, presumably to log off or shut down"},
    {0x80100013, "CommError", "An internal communications error has been detected"},
    {0x80100014, "UnknownError", "An internal error has been detected, but the source is unknown"},
    {0x80100015, "InvalidAtr", "An ATR obtained from the registry is not a valid ATR string"},
    {0x80100016, "NotTransacted", "An attempt was made to end a non-existent transaction"},
    {0x80100017, "ReaderUnavailable", "The specified reader is not currently available for use"},
    {0x80100018, "Shutdown", "The operation has been aborted to allow the server application to exit"},
    {0x80100019, "PciTooSmall", "The PCI Receive buffer was too small"},
    {0x8010001A, "ReaderUnsupported", "The reader driver does not meet minimal requirements for support"},
    {0x8010001B, "DuplicateReader", "The reader driver did not produce a unique reader name"},
    {0x8010001C, "CardUnsupported", "The smart card does not meet minimal requirements for support"},
    {0x8010001D, "NoService", "The Smart card resource manager is not running"},
    {0x8010001E, "ServiceStopped", "The Smart card resource manager has shut down"},
    {0x8010001F, "Unexpected", "An unexpected card error has occurred"},
    {0x80100020, "IccInstallation", "No primary provider can be found for the smart card"},
    {0x80100021, "IccCreateorder", "The requested order of object creation is not supported"},
    {0x80100022, "UnsupportedFeature", "This smart card does not support the requested feature"},
    {0x80100023, "DirNotFound", "The identified directory does not exist in the smart card"},
    {0x80100024, "FileNotFound", "The identified file does not exist in the smart card"},
    {0x80100025, "NoDir", "The supplied path does not represent a smart card directory"},
    {0x80100026, "NoFile", "The supplied path does not represent a smart card file"},
    {0x80100027, "NoAccess", "Access is denied to this file"},
    {0x80100028, "WriteTooMany", "The smart card does not have enough memory to store the information"},
    {0x80100029, "BadSeek", "There was an error trying to set the smart card file object pointer"},
    {0x8010002A, "InvalidChv", "The supplied PIN is incorrect"},
    {0x8010002B, "UnknownResMng", "An unrecognized error code was returned from a layered component"},
    {0x8010002C, "NoSuchCertificate", "The requested certificate does not exist"},
    {0x8010002D, "CertificateUnavailable", "The requested certificate could not be obtained"},
    {0x8010002E, "NoReadersAvailable", "Cannot find a smart card reader"},
    {0x8010002F, "CommDataLost", "A communications error with the smart card has been detected. Retry the operation"},
    {0x80100030, "NoKeyContainer", "The requested key container does not exist on the smart card"},
    {0x80100031, "ServerTooBusy", "The Smart Card Resource Manager is too busy to complete this operation"},
    {0x80100065, "UnsupportedCard", "The reader cannot communicate with the card, due to ATR string configuration conflicts"},
    {0x80100066, "UnresponsiveCard", "The smart card is not responding to a reset"},
    {0x80100067, "UnpoweredCard", "Power has been removed from the smart card, so that further communication is not possible"},
    {0x80100068, "ResetCard", "The smart card has been reset, so any shared state information is invalid"},
    {0x80100069, "RemovedCard", "The smart card has been removed, so further communication is not possible"},
    {0x8010006A, "SecurityViolation", "Access was denied because of a security violation"},
    {0x8010006B, "WrongChv", "The card cannot be accessed because the wrong PIN was presented"},
    {0x8010006C, "ChvBlocked", "The card cannot be accessed because the maximum number of PIN entry attempts has been reached"},
    {0x8010006D, "Eof", "The end of the smart card file has been reached"},
    {0x8010006E, "CancelledByUser", "The user pressed \"Cancel\" on a Smart Card Selection Dialog"},
    {0x8010006F, "CardNotAuthenticated", "No PIN was presented to the smart card"},
    {0x80100070, "CacheItemNotFound", "The requested item could not be found in the cache"},
    {0x80100071, "CacheItemStale", "The requested cache item is too old and was deleted from the cache"},
    {0x80100072, "CacheItemTooBig", "The new cache item exceeds the maximum per-item size defined for the cache"},
}};

// Returns null for a code without a row, which includes success and the gap between the two
// ranges, for example 0x80100050. Callers must test the pointer.
const ResultText* find_result(std::uint32_t code) noexcept {
    for (const auto& r : RESULTS)
        if (r.code == code) return &r;
    return nullptr;
}

// LONG can be wider than 32 bits. Keeping the low 32 bits makes a code equal to its table row
// whether or not it was sign-extended: 0xFFFFFFFF80100009 and 0x80100009 both give 0x80100009.
std::uint32_t to_code(LONG rv) noexcept { return static_cast<std::uint32_t>(rv); }

// Keeps no state of its own: contexts and handles are passed in with each call, and the caller has
// to release or disconnect them. Context and CardHandle do that for their users.
class RealApi final : public Api {
public:
    Expected<RawContext> establish_context(std::uint32_t scope) override {
        SCARDCONTEXT ctx = 0;
        LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &ctx);
        if (rv != SCARD_S_SUCCESS) return std::unexpected(Error{to_code(rv)});
        return static_cast<RawContext>(ctx);
    }

    std::uint32_t release_context(RawContext ctx) override {
        return to_code(SCardReleaseContext(static_cast<SCARDCONTEXT>(ctx)));
    }

    Expected<std::vector<std::string>> list_readers(RawContext ctx) override {
        // The first call, without a buffer, only asks for the length. The second one fetches the
        // names, and a reader plugged in between can make the buffer too small;
        // Context::list_readers() handles that error.
        DWORD len = 0;
        LONG rv = SCardListReaders(static_cast<SCARDCONTEXT>(ctx), nullptr, nullptr, &len);
        // Having no reader is a normal state, so it gives an empty list instead of an error. It is
        // tested after both calls, since the last reader can go away between them.
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return std::vector<std::string>{};
        if (rv != SCARD_S_SUCCESS) return std::unexpected(Error{to_code(rv)});
        // The extra zero byte ends the last name even if the library's list came without its
        // terminators, so building a string from the buffer cannot run past its end.
        std::vector<char> buf(len + 1, '\0');
        rv = SCardListReaders(static_cast<SCARDCONTEXT>(ctx), nullptr, buf.data(), &len);
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return std::vector<std::string>{};
        if (rv != SCARD_S_SUCCESS) return std::unexpected(Error{to_code(rv)});
        std::vector<std::string> names;
        std::size_t used = std::min<std::size_t>(len, buf.size() - 1);
        // The names stand one after another, each ended by a zero, with an empty name closing the
        // list. For readers A and B the length is 5: A is read at 0, B at 2, and the zero at 4
        // ends the loop.
        for (std::size_t i = 0; i < used && buf[i] != '\0';) {
            std::string name(buf.data() + i);
            i += name.size() + 1;
            names.push_back(std::move(name));
        }
        return names;
    }

    std::uint32_t get_status_change(RawContext ctx, std::uint32_t timeout_ms, std::span<ReaderState> states) override {
        // Rebuilt for every call from the records' own name storage.
        std::vector<SCARD_READERSTATE> raw(states.size());
        for (std::size_t i = 0; i < states.size(); ++i) {
            raw[i] = SCARD_READERSTATE{};
            // The library gets a pointer into the record's own string, so the records and their
            // names must not be changed by another thread until the call returns.
            raw[i].szReader = states[i].name.c_str();
            raw[i].pvUserData = nullptr;
            raw[i].dwCurrentState = states[i].current_state;
            raw[i].dwEventState = states[i].event_state;
            // The length is capped at MAX_ATR here and again on the way back, because rgbAtr is an
            // array of fixed size. A longer ATR would be cut off.
            raw[i].cbAtr = static_cast<DWORD>(std::min(states[i].atr.size(), MAX_ATR));
            if (raw[i].cbAtr > 0) std::memcpy(raw[i].rgbAtr, states[i].atr.data(), raw[i].cbAtr);
        }
        // Blocks until a reader's state differs from the current state given for it, the timeout
        // runs out or cancel() is called on the context.
        LONG rv = SCardGetStatusChange(static_cast<SCARDCONTEXT>(ctx), timeout_ms, raw.data(),
                                       static_cast<DWORD>(raw.size()));
        // After a timeout, a cancel or another failure the records keep their old values. On
        // success only event_state and atr are updated; current_state is left alone, so the caller
        // has to move it forward before the next wait, or the same change is reported again at
        // once.
        if (rv == SCARD_S_SUCCESS) {
            for (std::size_t i = 0; i < states.size(); ++i) {
                states[i].event_state = static_cast<std::uint32_t>(raw[i].dwEventState);
                auto n = std::min<std::size_t>(raw[i].cbAtr, MAX_ATR);
                states[i].atr.assign(raw[i].rgbAtr, raw[i].rgbAtr + n);
            }
        }
        return to_code(rv);
    }

    std::uint32_t cancel(RawContext ctx) override { return to_code(SCardCancel(static_cast<SCARDCONTEXT>(ctx))); }

    Expected<Connected> connect(RawContext ctx, const std::string& reader, std::uint32_t share,
                                std::uint32_t protocols) override {
        SCARDHANDLE h = 0;
        DWORD active = 0;
        LONG rv = SCardConnect(static_cast<SCARDCONTEXT>(ctx), reader.c_str(), share, protocols, &h, &active);
        if (rv != SCARD_S_SUCCESS) return std::unexpected(Error{to_code(rv)});
        // The active protocol is the one the library chose among those offered in `protocols`. It
        // has to stay with the handle, since transmit() needs it.
        return Connected{static_cast<RawHandle>(h), static_cast<std::uint32_t>(active)};
    }

    Expected<std::uint32_t> reconnect(RawHandle handle, std::uint32_t share, std::uint32_t protocols,
                                      std::uint32_t initialization) override {
        DWORD active = 0;
        LONG rv = SCardReconnect(static_cast<SCARDHANDLE>(handle), share, protocols, initialization, &active);
        if (rv != SCARD_S_SUCCESS) return std::unexpected(Error{to_code(rv)});
        return static_cast<std::uint32_t>(active);
    }

    Expected<std::size_t> transmit(RawHandle handle, std::uint32_t protocol, std::span<const std::uint8_t> tx,
                                   std::span<std::uint8_t> rx) override {
        // Any protocol other than T=1 is sent with the T=0 header, so the value passed in should
        // be the active one from connect() or reconnect().
        const SCARD_IO_REQUEST* pci = protocol == PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        // Going in, the length is the room in `rx`; coming back, it is the number of bytes
        // received. Bytes of `rx` beyond the returned count are not part of the response.
        DWORD len = static_cast<DWORD>(rx.size());
        LONG rv = SCardTransmit(static_cast<SCARDHANDLE>(handle), pci, tx.data(), static_cast<DWORD>(tx.size()),
                                nullptr, rx.data(), &len);
        if (rv != SCARD_S_SUCCESS) return std::unexpected(Error{to_code(rv)});
        return static_cast<std::size_t>(len);
    }

    std::uint32_t disconnect(RawHandle handle, std::uint32_t disposition) override {
        return to_code(SCardDisconnect(static_cast<SCARDHANDLE>(handle), disposition));
    }
};

}  // namespace

std::string_view result_name(std::uint32_t code) noexcept {
    // Success has no row in the table, so it is answered before the lookup; otherwise it would
    // come out as an unknown error.
    if (code == code::SUCCESS) return "Success";
    if (auto* r = find_result(code)) return r->name;
    // The same name as the row for 0x80100014, so the name alone does not tell an unlisted code
    // from that one. A log that needs the difference must print the number too.
    return "UnknownError";
}

std::string_view result_description(std::uint32_t code) noexcept {
    if (code == code::SUCCESS) return "Command successful";
    if (auto* r = find_result(code)) return r->description;
    // The result is used without a null test, so the table must keep its row for
    // code::UNKNOWN_ERROR.
    return find_result(code::UNKNOWN_ERROR)->description;
}

Api& real_api() {
    // Created by the first caller, with the initialization guarded by the language against
    // concurrent first calls. All callers share this one object.
    static RealApi api;
    return api;
}

// ---- Context -------------------------------------------------------------------

Expected<std::shared_ptr<Context>> Context::establish(Api& api, std::uint32_t scope) {
    auto raw = api.establish_context(scope);
    if (!raw) return std::unexpected(raw.error());
    // From here on the Context owns the raw context and releases it in its destructor. A failed
    // call returned above, so there is no Context without a raw context behind it.
    return std::shared_ptr<Context>(new Context(api, *raw));
}

// Runs when the last shared pointer goes, including those held by card handles. The result is
// dropped, as a destructor has no way to report it.
Context::~Context() { api_->release_context(raw_); }

Expected<std::vector<std::string>> Context::list_readers() {
    auto names = api_->list_readers(raw_);
    // Covers a reader that appeared between the two library calls: asking again fetches the new
    // length. It is tried once only, so a second failure of this kind reaches the caller.
    if (!names && names.error().code == code::INSUFFICIENT_BUFFER) names = api_->list_readers(raw_);
    return names;
}

std::uint32_t Context::get_status_change(std::uint32_t timeout_ms, std::span<ReaderState> states) {
    return api_->get_status_change(raw_, timeout_ms, states);
}

// Meant to be called from another thread while get_status_change() is blocking on this context;
// that wait then ends with the cancelled code.
std::uint32_t Context::cancel() { return api_->cancel(raw_); }

// ---- CardHandle ----------------------------------------------------------------

Expected<CardHandle> CardHandle::connect(std::shared_ptr<Context> ctx, const std::string& reader,
                                         std::uint32_t share, std::uint32_t protocols) {
    auto c = ctx->api().connect(ctx->raw(), reader, share, protocols);
    if (!c) return std::unexpected(c.error());
    // The context pointer moves into the handle and keeps the context alive as long as the
    // connection. If the connect failed, only this function's reference is dropped.
    return CardHandle(std::move(ctx), *c);
}

// The source gives up its context and is marked closed, so its destructor does not disconnect the
// card that now belongs to the new object. Its later calls return INVALID_HANDLE.
CardHandle::CardHandle(CardHandle&& other) noexcept
    : ctx_(std::move(other.ctx_)),
      raw_(other.raw_),
      protocol_(other.protocol_),
      open_(std::exchange(other.open_, false)) {}

CardHandle& CardHandle::operator=(CardHandle&& other) noexcept {
    // Without this test, assigning a handle to itself would disconnect the card it is meant to
    // keep.
    if (this != &other) {
        // The card held so far is disconnected first, while ctx_ and raw_ still belong to it.
        // After the next lines the old handle value would be lost and its connection left open.
        if (open_) ctx_->api().disconnect(raw_, RESET_CARD);
        ctx_ = std::move(other.ctx_);
        raw_ = other.raw_;
        protocol_ = other.protocol_;
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

CardHandle::~CardHandle() {
    // The card is reset, so that rights gained in this session, such as a verified PIN, do not
    // pass to the next user of the card. The context is still alive here, because members are
    // destroyed only after this body.
    if (open_) ctx_->api().disconnect(raw_, RESET_CARD);
}

Expected<std::size_t> CardHandle::transmit(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) {
    // The test must come before ctx_ is used: after a move the pointer is empty. The same holds
    // for reconnect() and disconnect().
    if (!open_) return std::unexpected(Error{code::INVALID_HANDLE});
    return ctx_->api().transmit(raw_, protocol_, tx, rx);
}

Expected<void> CardHandle::reconnect(std::uint32_t share, std::uint32_t protocols, std::uint32_t initialization) {
    if (!open_) return std::unexpected(Error{code::INVALID_HANDLE});
    auto active = ctx_->api().reconnect(raw_, share, protocols, initialization);
    if (!active) return std::unexpected(active.error());
    // A reconnect can settle on another protocol, and transmit() picks its header from this field.
    // When the reconnect fails, the old protocol stays and the handle still counts as open.
    protocol_ = *active;
    return {};
}

Expected<void> CardHandle::disconnect(std::uint32_t disposition) {
    if (!open_) return std::unexpected(Error{code::INVALID_HANDLE});
    auto rv = ctx_->api().disconnect(raw_, disposition);
    // On failure the handle stays open, so the caller can try again, and otherwise the destructor
    // makes a last attempt with a reset.
    if (rv != code::SUCCESS) return std::unexpected(Error{rv});
    // Closed only after success: this keeps the destructor from disconnecting a second time, and a
    // repeated disconnect() returns INVALID_HANDLE.
    open_ = false;
    return {};
}

}  // namespace vqt::platform::pcsc
