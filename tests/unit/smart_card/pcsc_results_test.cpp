// Names and descriptions of PC/SC results, by numeric value.
#include <gtest/gtest.h>

#include <map>

#include "platform/pcsc.hpp"

namespace vqt::platform::pcsc {
namespace {

// The codes are written as plain numbers instead of the code:: constants, so a constant with a
// wrong value cannot hide a wrong name. The last rows sit just outside both ranges on each side,
// such as 0x80100032 and 0x80100064, to pin where the fallback begins and ends.
TEST(PcscResults, NamesAndDescriptions) {
    struct Case {
        std::uint32_t code;
        std::string name, description;
    };
    const std::vector<Case> cases = {
        {0x80100001, "InternalError", "An internal consistency check failed"},
        {0x80100002, "Cancelled", "The action was cancelled by an SCardCancel request"},
        {0x80100008, "InsufficientBuffer", "The data buffer to receive returned data is too small for the returned data"},
        {0x8010000A, "Timeout", "The user-specified timeout value has expired"},
        {0x8010001D, "NoService", "The Smart card resource manager is not running"},
        {0x8010001E, "ServiceStopped", "The Smart card resource manager has shut down"},
        // pcsc-lite's header gives 0x8010001F two constants; each code is named after the
        // constant that is its own on every platform: SCARD_E_UNEXPECTED and SCARD_E_UNSUPPORTED_FEATURE.
        {0x8010001F, "Unexpected", "An unexpected card error has occurred"},
        {0x80100022, "UnsupportedFeature", "This smart card does not support the requested feature"},
        {0x8010002F, "CommDataLost", "A communications error with the smart card has been detected. Retry the operation"},
        {0x80100031, "ServerTooBusy", "The Smart Card Resource Manager is too busy to complete this operation"},
        {0x80100065, "UnsupportedCard", "The reader cannot communicate with the card, due to ATR string configuration conflicts"},
        {0x80100069, "RemovedCard", "The smart card has been removed, so further communication is not possible"},
        {0x8010006A, "SecurityViolation", "Access was denied because of a security violation"},
        {0x80100070, "CacheItemNotFound", "The requested item could not be found in the cache"},
        {0x80100072, "CacheItemTooBig", "The new cache item exceeds the maximum per-item size defined for the cache"},
        // Outside the ranges: UnknownError with SCARD_F_UNKNOWN_ERROR's text.
        {0x80100000, "UnknownError", "An internal error has been detected, but the source is unknown"},
        {0x80100032, "UnknownError", "An internal error has been detected, but the source is unknown"},
        {0x80100064, "UnknownError", "An internal error has been detected, but the source is unknown"},
        {0x80100073, "UnknownError", "An internal error has been detected, but the source is unknown"},
        {0x00000001, "UnknownError", "An internal error has been detected, but the source is unknown"},
        {0xFFFFFFFF, "UnknownError", "An internal error has been detected, but the source is unknown"},
    };
    for (const auto& c : cases) {
        // The trace prints the code in decimal: a failure in the first row is shown as 2148532225,
        // which is 0x80100001.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(result_name(c.code), c.name);
        EXPECT_EQ(result_description(c.code), c.description);
    }
}

// Walks 0x80100001 to 0x80100031 (49 codes) and 0x80100065 to 0x80100072 (14 codes), both ends
// included. A code added without its own name, or with a copied one, fails here even if nobody
// adds it to the table above.
TEST(PcscResults, EveryCodeOfBothRangesHasItsOwnTextWithoutFinalStop) {
    std::map<std::string, std::uint32_t> owner;  // name -> the code that first used it
    for (std::uint32_t lo : {0x80100001u, 0x80100065u}) {
        std::uint32_t hi = lo == 0x80100001u ? 0x80100031u : 0x80100072u;
        for (std::uint32_t c = lo; c <= hi; ++c) {
            SCOPED_TRACE(c);
            // Inside the ranges only UNKNOWN_ERROR itself may carry this name. For another code it
            // would mean the look-up fell through to the fallback.
            EXPECT_TRUE(c == code::UNKNOWN_ERROR || result_name(c) != "UnknownError");
            // A log line names the code it saw: no two codes share a name.
            auto [it, fresh] = owner.emplace(std::string(result_name(c)), c);
            // emplace leaves an existing entry alone, so on a clash it->second is still the first
            // code with that name, and the message can show both sides.
            EXPECT_TRUE(fresh) << result_name(c) << " also names 0x" << std::hex << it->second;
            auto d = result_description(c);
            // This has to be an ASSERT: back() on an empty text is undefined, so the test must
            // stop before the next check.
            ASSERT_FALSE(d.empty());
            EXPECT_NE(d.back(), '.');
        }
    }
}

}  // namespace
}  // namespace vqt::platform::pcsc
