// The APDU sniffer on a trace of one reader card's exchanges. The input is a
// sequence of records, each: one byte N, N command bytes, two bytes M (big
// endian), M response bytes (status word included); a record cut short by
// the end of the input is dropped. Commands go in as upper-case hex and
// responses as lower-case hex, the way the card session hands them over.
// The card is not in the registry, so what the sniffer learns is decoded and
// logged but never written. Checks that
//   - a reassembled GET RESPONSE chain never holds more than 4096 bytes;
//   - the plain body of a response is found only under status 90 00, is
//     no longer than the response's data, and is empty only as the value of an
//     empty plain-value object;
//   - a card name decodes to printable UTF-8 in every code page.

#include "apdu_sniffer/apdu_sniffer.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "fuzz_support.hpp"

namespace sniffer = vqt::apdu_sniffer;
namespace hex = vqt::smart_card::hex;

namespace {

constexpr std::string_view CARD = "1000000000000000";

bool printable(std::string_view text) {
    if (!vqt::utf8::is_valid(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // C1 controls U+0080..U+009F are C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    }
    // The non-characters U+FFFE and U+FFFF.
    return text.find("\xEF\xBF\xBE") == std::string_view::npos && text.find("\xEF\xBF\xBF") == std::string_view::npos;
}

void check_response(std::span<const std::uint8_t> response) {
    for (bool secure : {false, true}) {
        auto body = sniffer::extract_plain_body(response, secure);
        if (!body) continue;
        FUZZ_CHECK(response.size() >= 2 && response[response.size() - 2] == 0x90 && response.back() == 0x00,
                   "a body from a response without 90 00");
        FUZZ_CHECK(body->size() + 2 <= response.size(), "body of {} bytes from {}", body->size(), response.size());
        // Only a plain-value object (81h) may hold no bytes.
        if (body->empty()) FUZZ_CHECK(response[0] == 0x81, "an empty body outside a plain-value object");
    }
    if (!response.empty()) {
        const auto name = sniffer::decode_name(response[0], response.subspan(1));
        FUZZ_CHECK(printable(name), "code page {} gives unprintable text", response[0]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sniffer::forget_all();
    std::span<const std::uint8_t> in(data, size);
    while (!in.empty()) {
        const std::size_t n = in[0];
        if (in.size() < 1 + n + 2) break;
        const auto command = in.subspan(1, n);
        const std::size_t m = static_cast<std::size_t>(in[1 + n]) << 8 | in[2 + n];
        if (in.size() < 3 + n + m) break;
        const auto response = in.subspan(3 + n, m);
        in = in.subspan(3 + n + m);

        sniffer::sniff(CARD, hex::encode_upper(command), hex::encode_lower(response));
        check_response(response);
        auto states = sniffer::states();
        if (auto it = states->find(std::string(CARD)); it != states->end())
            FUZZ_CHECK(it->second.buffer.size() <= sniffer::MAX_CHAIN_BYTES, "a chain of {} bytes",
                       it->second.buffer.size());
    }
    sniffer::forget(CARD);
    return 0;
}
