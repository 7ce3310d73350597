/*
 * Lets a DISCONNECT go or holds it back, with one timer per wait.
 */
#include "mqtt/client_owed.hpp"

#include "mqtt/client.hpp"

namespace vqt::mqtt::client {

bool OwedReplies::disconnect_may_go(bool unacknowledged, std::function<void()> recheck) {
    if ((owed_.load() == 0 && !unacknowledged) || expired_) return true;
    // Asking again while a wait runs keeps the first deadline and the first recheck; it does not
    // extend the wait.
    if (!waiting_) {
        waiting_ = true;
        timer_.expires_after(timings().disconnect_defer);
        timer_.async_wait([this, recheck = std::move(recheck)](asio::error_code ec) {
            if (ec || !waiting_) return;
            expired_ = true;
            recheck();
        });
    }
    return false;
}

void OwedReplies::reset() {
    waiting_ = false;
    expired_ = false;
    timer_.cancel();
}

}  // namespace vqt::mqtt::client
