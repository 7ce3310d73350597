#pragma once
// A thin layer over PC/SC (pcsc-lite on Linux).
//
// `Api` is the raw call surface, one virtual per PC/SC call we use, with
// plain integers for contexts and handles; `real_api()` is pcsc-lite, and the
// tests have a scripted fake of the same interface for results a daemon will
// not produce on demand. `Context` and `CardHandle` are the RAII owners built
// on it: a context is released when its last holder drops it, a card handle
// owns (a share of) its context and disconnects when dropped while open.
//
// Thread safety: `Api` implementations are safe to call from any thread, as
// PC/SC itself is; SCardCancel on a context another thread waits on is the one
// cross-thread use of a context. `Context` is shared through shared_ptr and
// only its `cancel` is meant to be called while another thread uses it.
// `CardHandle` is used by one thread at a time (its owner serialises). Every
// call may block in the daemon; `get_status_change` blocks up to its time-out.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vqt::platform::pcsc {

// PC/SC result codes (as unsigned 32-bit values).
namespace code {
inline constexpr std::uint32_t SUCCESS = 0;
inline constexpr std::uint32_t INTERNAL_ERROR = 0x80100001;
inline constexpr std::uint32_t CANCELLED = 0x80100002;
inline constexpr std::uint32_t INVALID_HANDLE = 0x80100003;
inline constexpr std::uint32_t INSUFFICIENT_BUFFER = 0x80100008;
inline constexpr std::uint32_t UNKNOWN_READER = 0x80100009;
inline constexpr std::uint32_t TIMEOUT = 0x8010000A;
inline constexpr std::uint32_t SHARING_VIOLATION = 0x8010000B;
inline constexpr std::uint32_t NO_SMARTCARD = 0x8010000C;
inline constexpr std::uint32_t PROTO_MISMATCH = 0x8010000F;
inline constexpr std::uint32_t NOT_TRANSACTED = 0x80100016;
inline constexpr std::uint32_t COMM_ERROR = 0x80100013;
inline constexpr std::uint32_t UNKNOWN_ERROR = 0x80100014;
inline constexpr std::uint32_t READER_UNAVAILABLE = 0x80100017;
inline constexpr std::uint32_t NO_SERVICE = 0x8010001D;
inline constexpr std::uint32_t SERVICE_STOPPED = 0x8010001E;
inline constexpr std::uint32_t NO_READERS_AVAILABLE = 0x8010002E;
inline constexpr std::uint32_t SERVER_TOO_BUSY = 0x80100031;
inline constexpr std::uint32_t UNSUPPORTED_CARD = 0x80100065;
inline constexpr std::uint32_t UNRESPONSIVE_CARD = 0x80100066;
inline constexpr std::uint32_t UNPOWERED_CARD = 0x80100067;
inline constexpr std::uint32_t RESET_CARD = 0x80100068;
inline constexpr std::uint32_t REMOVED_CARD = 0x80100069;
inline constexpr std::uint32_t SECURITY_VIOLATION = 0x8010006A;
inline constexpr std::uint32_t CACHE_ITEM_TOO_BIG = 0x80100072;
}  // namespace code

// CamelCase name of a result without its SCARD_x_ prefix ("NoService",
// "RemovedCard"); "Success" for 0; "UnknownError" outside the PC/SC ranges.
std::string_view result_name(std::uint32_t code) noexcept;
// The documented meaning of a result, without a final full stop. A code
// outside the PC/SC ranges gets the text of SCARD_F_UNKNOWN_ERROR.
std::string_view result_description(std::uint32_t code) noexcept;

// A failed PC/SC call.
struct Error {
    std::uint32_t code = code::UNKNOWN_ERROR;
    std::string_view name() const noexcept { return result_name(code); }
    std::string_view description() const noexcept { return result_description(code); }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Expected = std::expected<T, Error>;

inline constexpr std::uint32_t PROTOCOL_T0 = 1;
inline constexpr std::uint32_t PROTOCOL_T1 = 2;
inline constexpr std::uint32_t SCOPE_USER = 0;
inline constexpr std::uint32_t SHARE_SHARED = 2;
inline constexpr std::uint32_t LEAVE_CARD = 0;
inline constexpr std::uint32_t RESET_CARD = 1;

namespace state {
inline constexpr std::uint32_t UNAWARE = 0x0;
inline constexpr std::uint32_t IGNORE = 0x1;
inline constexpr std::uint32_t CHANGED = 0x2;
inline constexpr std::uint32_t UNKNOWN = 0x4;
inline constexpr std::uint32_t UNAVAILABLE = 0x8;
inline constexpr std::uint32_t EMPTY = 0x10;
inline constexpr std::uint32_t PRESENT = 0x20;
}  // namespace state

inline constexpr std::string_view PNP_NOTIFICATION = "\\\\?PnP?\\Notification";
inline constexpr std::size_t MAX_ATR = 33;
// Receive buffer of an exchange, pcsc-lite's MAX_BUFFER_SIZE_EXTENDED: 64 KiB of data plus header, Lc, Le and SW.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 4 + 3 + (1 << 16) + 3 + 2;

// One reader-state record. The name lives here, so the C array handed to
// SCardGetStatusChange is rebuilt from these records before every call and
// never points into storage that may move.
struct ReaderState {
    std::string name;
    std::uint32_t current_state = state::UNAWARE;
    std::uint32_t event_state = 0;
    std::vector<std::uint8_t> atr;
};

using RawContext = std::int64_t;
using RawHandle = std::int64_t;

struct Connected {
    RawHandle handle = 0;
    std::uint32_t active_protocol = 0;
};

// The raw calls. Results are the daemon's, unchanged.
class Api {
public:
    virtual ~Api() = default;
    virtual Expected<RawContext> establish_context(std::uint32_t scope) = 0;
    virtual std::uint32_t release_context(RawContext ctx) = 0;
    // All groups. No readers at all is an empty list, not an error.
    virtual Expected<std::vector<std::string>> list_readers(RawContext ctx) = 0;
    virtual std::uint32_t get_status_change(RawContext ctx, std::uint32_t timeout_ms,
                                            std::span<ReaderState> states) = 0;
    virtual std::uint32_t cancel(RawContext ctx) = 0;
    virtual Expected<Connected> connect(RawContext ctx, const std::string& reader, std::uint32_t share,
                                        std::uint32_t protocols) = 0;
    // Returns the new active protocol.
    virtual Expected<std::uint32_t> reconnect(RawHandle handle, std::uint32_t share, std::uint32_t protocols,
                                              std::uint32_t initialization) = 0;
    // Sends with the PCI of `protocol`; returns the number of bytes received into `rx`.
    virtual Expected<std::size_t> transmit(RawHandle handle, std::uint32_t protocol, std::span<const std::uint8_t> tx,
                                           std::span<std::uint8_t> rx) = 0;
    virtual std::uint32_t disconnect(RawHandle handle, std::uint32_t disposition) = 0;
};

// pcsc-lite. Lives for the whole process.
Api& real_api();

// An established context. Released when the last shared holder drops it.
class Context {
public:
    static Expected<std::shared_ptr<Context>> establish(Api& api, std::uint32_t scope = SCOPE_USER);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Api& api() const noexcept { return *api_; }
    RawContext raw() const noexcept { return raw_; }

    // Lists the readers, once more when the list grew between sizing and reading.
    Expected<std::vector<std::string>> list_readers();
    std::uint32_t get_status_change(std::uint32_t timeout_ms, std::span<ReaderState> states);
    std::uint32_t cancel();

private:
    Context(Api& api, RawContext raw) : api_(&api), raw_(raw) {}
    Api* api_;
    RawContext raw_;
};

// An open card handle. Owns a share of its context (for a card, the context is
// its own). Dropped while open, it is disconnected with SCARD_RESET_CARD.
class CardHandle {
public:
    static Expected<CardHandle> connect(std::shared_ptr<Context> ctx, const std::string& reader,
                                        std::uint32_t share, std::uint32_t protocols);
    CardHandle(CardHandle&& other) noexcept;
    CardHandle& operator=(CardHandle&& other) noexcept;
    CardHandle(const CardHandle&) = delete;
    CardHandle& operator=(const CardHandle&) = delete;
    ~CardHandle();

    std::uint32_t active_protocol() const noexcept { return protocol_; }
    bool is_open() const noexcept { return open_; }

    Expected<std::size_t> transmit(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx);
    // SCardReconnect; updates the active protocol on success.
    Expected<void> reconnect(std::uint32_t share, std::uint32_t protocols, std::uint32_t initialization);
    // SCardDisconnect. On success the handle is closed; on failure it stays
    // open (the caller may close it once more, or drop it).
    Expected<void> disconnect(std::uint32_t disposition);

private:
    CardHandle(std::shared_ptr<Context> ctx, Connected c)
        : ctx_(std::move(ctx)), raw_(c.handle), protocol_(c.active_protocol), open_(true) {}
    std::shared_ptr<Context> ctx_;
    RawHandle raw_ = 0;
    std::uint32_t protocol_ = 0;
    bool open_ = false;
};

}  // namespace vqt::platform::pcsc
