/*
 * Compares a request with the last remembered one, so that a repeated request gets its stored
 * reply instead of running twice.
 */
#include "com_port/transport/request_memory.hpp"

namespace vqt::com_port::transport {

RequestMemory::Check RequestMemory::check(std::optional<std::uint64_t> request_id, std::string_view payload) const {
    if (!request_id || !last_id_) return {Verdict::run, std::nullopt};
    if (*request_id == *last_id_) {
        if (payload == last_payload_) return {Verdict::replay, cached_reply_};
        return {Verdict::conflict, std::nullopt};
    }
    // Ids must rise but may skip: after 7, 9 runs and 5 is stale, while 7 itself was settled above
    // by its payload.
    if (*request_id < *last_id_) return {Verdict::stale, std::nullopt};
    return {Verdict::run, std::nullopt};
}

void RequestMemory::remember(std::uint64_t request_id, std::string_view payload, std::string_view reply) {
    last_id_ = request_id;
    last_payload_.assign(payload);
    cached_reply_.emplace(reply);
}

void RequestMemory::reset() {
    last_id_.reset();
    last_payload_.clear();
    cached_reply_.reset();
}

}  // namespace vqt::com_port::transport
