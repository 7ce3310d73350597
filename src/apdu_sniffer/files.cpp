// The two tachograph card files the sniffer reads, and the registry writes
// of what they hold.
#include <condition_variable>
#include <mutex>

#include "apdu_sniffer/apdu_sniffer.hpp"
#include "apdu_sniffer/internal.hpp"
#include "config/cache.hpp"
#include "logger/logger.hpp"
#include "rt/blocking.hpp"
#include "rt/panic.hpp"
#include "base/hex.hpp"

namespace vqt::apdu_sniffer {
namespace {

// Decodes the two card files by fixed byte offsets, logs their fields and passes changed values to
// the registry. Each parser checks the body's length before each field, so a short body yields the
// fields it fully contains. Logging happens for every card, but the comparison with the cached
// registry entry, and so the write, needs a registered one. If a value differs, `persist_sniffed`
// queues a job on the blocking pool and returns without waiting. The count of running jobs is
// shared behind a mutex.
constexpr std::string_view LOG_TARGET = "app_lib::apdu_sniffer";

constexpr std::string_view FILE_APPLICATION_IDENTIFICATION = "EF_Application_Identification";
constexpr std::string_view FILE_IDENTIFICATION = "EF_Identification";

// EF_Identification: 65 bytes of card identification, then 74 of company
// card holder identification.
constexpr std::size_t COMPANY_CARD_LAYOUT = 139;
constexpr std::uint8_t COMPANY_CARD = 4;

using View = std::span<const std::uint8_t>;

std::string_view card_type_name(std::uint8_t type) {
    switch (type) {
        case 1: return "Driver Card";
        case 2: return "Workshop Card";
        case 3: return "Control Card";
        case 4: return "Company Card";
        default: return "Unknown";
    }
}

// Needs at least four bytes. The casts come before the shifts so that a first byte of 80h or more
// does not shift into the sign bit of an int. For example, 70 DB D8 80 gives 1893456000.
std::uint32_t be32(View bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// A Name as a registry value: cleared (inner none) when its text is empty.
std::optional<std::string> name_value(View name) {
    auto text = decode_name(name[0], name.subspan(1, 35));
    if (text.empty()) return std::nullopt;
    return text;
}

// Registry writes in flight (lets tests wait for the detached writes).
struct Writes {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;  // guarded by mutex
};

Writes& writes() {
    static Writes w;
    return w;
}

}  // namespace

void parse_ef_application_identification(const std::string& card_number, View body) {
    const std::size_t b = body.size();
    VQT_TRACE("EF_Application_Identification (0501) plaintext ({} bytes): {}", b, smart_card::hex::encode_lower(body));
    if (b >= 1) VQT_INFO("  typeOfTachographCardId: 0x{:02X} ({})", body[0], card_type_name(body[0]));
    if (b >= 3) VQT_INFO("  cardStructureVersion: {:02X}.{:02X}", body[1], body[2]);
    if (b >= 5) VQT_INFO("  noOfCompanyActivityRecords: {}", static_cast<unsigned>(body[3] << 8 | body[4]));

    const auto stored = config::cache::get_card_config_from_cache(card_number);
    if (!stored) return;

    std::optional<std::uint8_t> card_type;
    // Values outside 1 to 4 are logged as Unknown but never offered to the registry.
    if (b >= 1 && body[0] >= 1 && body[0] <= 4) card_type = body[0];
    std::optional<std::pair<std::uint8_t, std::uint8_t>> version;
    if (b >= 3) version.emplace(body[1], body[2]);

    const bool type_differs = card_type && stored->card_type != card_type;
    // Pairs compare by first byte, then second, so stored 01.00 gives way to 01.01, while stored
    // 02.00 is not replaced on account of 01.01. A missing stored version counts as lower.
    const bool version_rises = version && (!stored->structure_version || *stored->structure_version < *version);
    if (!type_differs && !version_rises) return;
    VQT_DEBUG("{} → config update for {}", FILE_APPLICATION_IDENTIFICATION, card_number);
    persist_sniffed(card_number, std::string(FILE_APPLICATION_IDENTIFICATION),
                    config::cards::application_identification_change(card_type, version));
}

void parse_ef_identification(const std::string& card_number, View body) {
    const std::size_t b = body.size();
    VQT_TRACE("EF_Identification (0520) plaintext ({} bytes): {}", b, smart_card::hex::encode_lower(body));
    if (b >= 1) VQT_INFO("  cardIssuingMemberState: 0x{:02X} ({})", body[0], body[0]);
    if (b >= 17) {
        const auto number = body.subspan(1, 16);
        // The number has no code page byte of its own; 0 selects the UTF-8 fallback of
        // `decode_name`, which also strips the padding at the end.
        VQT_INFO("  cardNumber: \"{}\" (raw={})", decode_name(0, number), smart_card::hex::encode_lower(number));
    }
    if (b >= 53) VQT_INFO("  cardIssuingAuthorityName: {}", name_str(body.subspan(17, 36)));
    if (b >= 57) VQT_INFO("  cardIssueDate: {}", time_real(body.subspan(53, 4)));
    if (b >= 61) VQT_INFO("  cardValidityBegin: {}", time_real(body.subspan(57, 4)));
    if (b >= 65) VQT_INFO("  cardExpiryDate: {}", time_real(body.subspan(61, 4)));
    // Logging goes by the exact length alone, whatever type the registry holds. The name fills
    // bytes 65 to 100, the address 101 to 136 and the language 137 and 138.
    if (b == COMPANY_CARD_LAYOUT) {
        VQT_INFO("  companyName: {}", name_str(body.subspan(65, 36)));
        VQT_INFO("  companyAddress: {}", name_str(body.subspan(101, 36)));
        VQT_INFO("  cardHolderPreferredLanguage: \"{}\"", detail::printable_utf8(body.subspan(137, 2)));
    }

    const auto stored = config::cache::get_card_config_from_cache(card_number);
    if (!stored) return;

    // Each value: none leaves the stored field alone; an inner none clears it.
    std::optional<std::optional<std::uint64_t>> expire;
    if (b >= 65) {
        const auto seconds = be32(body.subspan(61, 4));
        // An expiry of zero means unset, so it engages the outer optional with an empty inner one
        // and clears the stored date.
        expire.emplace(seconds == 0 ? std::nullopt : std::optional<std::uint64_t>(seconds));
    }
    // A stored card type decides, and the length is used only when there is none. A card
    // registered as type 1 is thus not given a company name, even if its body has 139 bytes.
    const bool company = stored->card_type ? *stored->card_type == COMPANY_CARD : b == COMPANY_CARD_LAYOUT;
    std::optional<std::optional<std::string>> company_name;
    std::optional<std::optional<std::string>> company_address;
    // Each field needs its own end inside the body: with 110 bytes the name is taken and the
    // address stays untouched.
    if (company && b >= 101) company_name = name_value(body.subspan(65, 36));
    if (company && b >= 137) company_address = name_value(body.subspan(101, 36));

    // A value that was not read never counts as a difference. An empty inner value equals an empty
    // stored one, so reading a blank name again queues no write.
    auto differs = [](const auto& current, const auto& incoming) { return incoming && current != *incoming; };
    if (!differs(stored->expire, expire) && !differs(stored->company_name, company_name) &&
        !differs(stored->company_address, company_address))
        return;
    VQT_DEBUG("{} → config update for {}", FILE_IDENTIFICATION, card_number);
    persist_sniffed(card_number, std::string(FILE_IDENTIFICATION),
                    config::cards::identification_change(std::move(expire), std::move(company_name),
                                                         std::move(company_address)));
}

// Takes its arguments by value and moves them into the job, which may outlive the caller's data.
void persist_sniffed(std::string card_number, std::string file_name, config::cards::CardChange change) {
    {
        std::lock_guard lock(writes().mutex);
        // Counted before the submit; counting inside the job would let a waiter see zero while the
        // write is still queued.
        ++writes().running;
    }
    rt::BlockingPool::process().submit(
        [card_number = std::move(card_number), file_name = std::move(file_name), change = std::move(change)] {
            try {
                switch (config::cards::mutate_card_config(card_number, change)) {
                    case config::cards::MutateOutcome::Updated:
                    case config::cards::MutateOutcome::Unchanged:
                        break;
                    // Possible when the card leaves the registry between the parser's lookup and
                    // this job, so it is logged at debug level and not as an error.
                    case config::cards::MutateOutcome::UnknownCard:
                        VQT_DEBUG("sniffer: no config entry for {}, skipping {} fields", card_number, file_name);
                        break;
                    case config::cards::MutateOutcome::Failed:
                        VQT_ERROR("sniffer: failed to persist {} fields for {}", file_name, card_number);
                        break;
                }
            } catch (...) {
                rt::report_escaped_exception(std::current_exception());
                VQT_ERROR("sniffer: failed to persist {} fields for {}", file_name, card_number);
            }
            std::lock_guard lock(writes().mutex);
            if (--writes().running == 0) writes().idle.notify_all();
        });
}

#ifdef VQT_TEST_HOOKS
namespace testing {
// Returns true at once when nothing is running. The predicate is checked under the mutex, so
// spurious wakeups do no harm.
bool wait_for_writes(std::chrono::milliseconds deadline) {
    std::unique_lock lock(writes().mutex);
    return writes().idle.wait_for(lock, deadline, [] { return writes().running == 0; });
}
}  // namespace testing
#endif

}  // namespace vqt::apdu_sniffer
