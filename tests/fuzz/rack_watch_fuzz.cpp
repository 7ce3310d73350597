// Rack watch requests (rack/<id>/watch): any bytes as the payload, read by
// `com_port::cards::watch::parse_watch_request`, plus the wait and publish
// rules the watch applies with the values read. Checks that
//   - an accepted request holds normalised hex and its timings in their
//     ranges, and written back as a request it reads back the same;
//   - a refusal of bad JSON carries the reader's message, the others none;
//   - the wait before a read never exceeds the larger of the interval and
//     the cap, and never shrinks as failures grow.

#include <nlohmann/json.hpp>

#include "com_port/transport/envelope.hpp"
#include "com_port/watch.hpp"
#include "fuzz_support.hpp"

namespace watch = vqt::com_port::cards::watch;
namespace envelope = vqt::com_port::transport::envelope;
using std::chrono::milliseconds;

namespace {

void in_range(milliseconds v, std::uint64_t low, std::uint64_t high, const char* what) {
    FUZZ_CHECK(v.count() >= static_cast<std::int64_t>(low) && v.count() <= static_cast<std::int64_t>(high), "{} {} ms",
               what, v.count());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto request = watch::parse_watch_request(std::span(data, size));
    FUZZ_CHECK(request == watch::parse_watch_request(vqt::fuzz::text(data, size)), "the two readers differ");
    if (!request) {
        const auto& e = request.error();
        (void)watch::reason_text(e.kind);
        if (e.kind == watch::RequestError::Kind::bad_json) FUZZ_CHECK(!e.detail.empty(), "bad_json without a reason");
        else FUZZ_CHECK(e.detail.empty(), "detail {} on {}", e.detail, watch::reason_text(e.kind));
        return 0;
    }
    const auto& r = *request;
    auto hex = envelope::normalize_hex(r.cmd);
    FUZZ_CHECK(hex && *hex == r.cmd, "command {}", r.cmd);
    in_range(r.interval, envelope::MIN_TIMING_MS, envelope::MAX_TIMING_MS, "interval");
    in_range(r.refresh, watch::MIN_REFRESH_MS, watch::MAX_REFRESH_MS, "refresh");
    in_range(r.idle, envelope::MIN_TIMING_MS, envelope::MAX_TIMING_MS, "idle");
    in_range(r.deadline, envelope::MIN_TIMING_MS, envelope::MAX_TIMING_MS, "deadline");

    auto ms = [](milliseconds d) { return static_cast<std::uint64_t>(d.count()); };
    const nlohmann::json written = {{"cmd", r.cmd},
                                    {"interval_ms", ms(r.interval)},
                                    {"refresh_ms", ms(r.refresh)},
                                    {"idle_ms", ms(r.idle)},
                                    {"deadline_ms", ms(r.deadline)}};
    auto again = watch::parse_watch_request(written.dump());
    FUZZ_CHECK(again && *again == r, "the request written back reads differently: {}", written.dump());

    const milliseconds cap{30'000};
    milliseconds previous{0};
    for (std::uint32_t failed = 0; failed < 40; failed += 3) {
        const auto wait = watch::wait_before_read(r.interval, failed, cap);
        FUZZ_CHECK(wait <= std::max(r.interval, cap) && wait >= previous && wait >= std::min(r.interval, cap),
                   "wait {} ms after {} failures (interval {} ms)", wait.count(), failed, r.interval.count());
        previous = wait;
    }
    const std::string reply = r.cmd;
    FUZZ_CHECK(watch::should_publish(std::nullopt, reply, {}, r.refresh), "a first reply is not published");
    FUZZ_CHECK(!watch::should_publish(reply, reply, r.refresh - milliseconds(1), r.refresh), "an early repeat published");
    FUZZ_CHECK(watch::should_publish(reply, reply, r.refresh, r.refresh), "a refresh not published");
    return 0;
}
