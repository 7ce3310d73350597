/*
 * Answers PC/SC calls from queues that a test fills in advance. A call takes the one mutex,
 * records its line and, except for release_context, draws a code through next(); a non-zero code
 * becomes the result, otherwise the answer comes from the reader list, the card function or the id
 * counter. Transmit and disconnect also run a test's hook between recording the call and drawing
 * the code, with the mutex free.
 */
#include "support/fake_pcsc.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"

namespace vqt::test {

namespace pcsc = platform::pcsc;

void FakePcsc::script(const std::function<void(Script&)>& edit) {
    std::lock_guard lock(mutex_);
    // edit runs with mutex_ held, so it must not call back into this object: the mutex is not
    // recursive.
    edit(script_);
}

void FakePcsc::set_readers(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    readers_ = std::move(names);
}

void FakePcsc::set_card(std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> card) {
    std::lock_guard lock(mutex_);
    card_ = std::move(card);
}

void FakePcsc::set_transmit_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    transmit_hook_ = std::move(hook);
}

void FakePcsc::set_disconnect_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    disconnect_hook_ = std::move(hook);
}

std::vector<std::string> FakePcsc::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakePcsc::calls_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& c : calls())
        if (c.starts_with(prefix)) out.push_back(c);
    return out;
}

std::int64_t FakePcsc::open_contexts() const {
    std::lock_guard lock(mutex_);
    return open_contexts_;
}

// open_contexts_ is left alone, so a context still open stays counted until its release.
void FakePcsc::reset() {
    std::lock_guard lock(mutex_);
    script_ = Script{};
    readers_.clear();
    card_ = nullptr;
    transmit_hook_ = nullptr;
    disconnect_hook_ = nullptr;
    calls_.clear();
    next_id_ = 1;
}

void FakePcsc::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// The caller holds mutex_. Each code is used once: with two SUCCESS codes and then an error
// queued, the third call fails and the fourth succeeds again.
std::uint32_t FakePcsc::next(std::deque<std::uint32_t>& q) {
    if (q.empty()) return pcsc::code::SUCCESS;
    auto r = q.front();
    q.pop_front();
    return r;
}

pcsc::Expected<pcsc::RawContext> FakePcsc::establish_context(std::uint32_t) {
    std::lock_guard lock(mutex_);
    calls_.push_back("establish");
    // SUCCESS is zero, so only an error enters the branch; a failed call then neither counts a
    // context nor uses up an id.
    if (auto r = next(script_.establish)) return std::unexpected(pcsc::Error{r});
    ++open_contexts_;
    return next_id_++;
}

std::uint32_t FakePcsc::release_context(pcsc::RawContext) {
    std::lock_guard lock(mutex_);
    calls_.push_back("release_context");
    --open_contexts_;
    return pcsc::code::SUCCESS;
}

pcsc::Expected<std::vector<std::string>> FakePcsc::list_readers(pcsc::RawContext) {
    std::lock_guard lock(mutex_);
    calls_.push_back("list");
    if (auto r = next(script_.list)) return std::unexpected(pcsc::Error{r});
    return readers_;
}

std::uint32_t FakePcsc::get_status_change(pcsc::RawContext, std::uint32_t, std::span<pcsc::ReaderState>) {
    std::lock_guard lock(mutex_);
    calls_.push_back("status");
    if (auto r = next(script_.status)) return r;
    // Comes back at once, without waiting or touching the reader states; a zero code from the
    // queue ends here too.
    return pcsc::code::TIMEOUT;
}

std::uint32_t FakePcsc::cancel(pcsc::RawContext) {
    std::lock_guard lock(mutex_);
    calls_.push_back("cancel");
    return next(script_.cancel);
}

pcsc::Expected<pcsc::Connected> FakePcsc::connect(pcsc::RawContext, const std::string& reader, std::uint32_t,
                                                  std::uint32_t protocols) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("connect {} p={}", reader, protocols));
    if (auto r = next(script_.connect)) return std::unexpected(pcsc::Error{r});
    // Only a mask of exactly T0 gives T0; with both bits set, 1 | 2 = 3, the answer is T1.
    return pcsc::Connected{next_id_++, protocols == pcsc::PROTOCOL_T0 ? pcsc::PROTOCOL_T0 : pcsc::PROTOCOL_T1};
}

pcsc::Expected<std::uint32_t> FakePcsc::reconnect(pcsc::RawHandle h, std::uint32_t, std::uint32_t protocols,
                                                  std::uint32_t init) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("reconnect h={} p={} init={}", h, protocols, init));
    if (auto r = next(script_.reconnect)) return std::unexpected(pcsc::Error{r});
    return protocols == pcsc::PROTOCOL_T0 ? pcsc::PROTOCOL_T0 : pcsc::PROTOCOL_T1;
}

pcsc::Expected<std::size_t> FakePcsc::transmit(pcsc::RawHandle h, std::uint32_t, std::span<const std::uint8_t> tx,
                                               std::span<std::uint8_t> rx) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(fmt::format("transmit h={} {}", h, smart_card::hex::encode_upper(tx)));
        // Copied out so that the hook runs unlocked: it may block while other threads use the
        // fake, or call the fake itself.
        hook = transmit_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    // Drawn after the hook, so a hook can queue the code for this very call; if it throws, the
    // queued code stays for the next transmit.
    if (auto r = next(script_.transmit)) return std::unexpected(pcsc::Error{r});
    std::vector<std::uint8_t> answer{0x90, 0x00};
    // The card function runs under mutex_ and must not call the fake. rx needs room for its whole
    // answer.
    if (card_) answer = card_(std::vector<std::uint8_t>(tx.begin(), tx.end()));
    std::copy(answer.begin(), answer.end(), rx.begin());
    return answer.size();
}

std::uint32_t FakePcsc::disconnect(pcsc::RawHandle h, std::uint32_t d) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(fmt::format("disconnect h={} d={}", h, d));
        hook = disconnect_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    return next(script_.disconnect);
}

}  // namespace vqt::test
