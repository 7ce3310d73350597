/*
 * Collects log lines in memory: the constructor hands the logger a sink that appends to a shared
 * State, and the destructor switches the level off and removes the sink. Readers get copies taken
 * under the mutex the sink also locks.
 */
#include "support/log_capture.hpp"

#include <memory>

namespace vqt::test {
namespace {

class CaptureSink final : public logger::LineSink {
public:
    explicit CaptureSink(std::shared_ptr<void> state, std::mutex& m, std::vector<std::string>& out)
        : keep_(std::move(state)), mutex_(m), out_(out) {}
    std::expected<void, std::string> write_line(std::string_view line) override {
        std::lock_guard lock(mutex_);
        out_.emplace_back(line);
        return {};
    }

private:
    // Keeps the State alive for as long as the sink, since mutex_ and out_ refer into it; void
    // because State is private to LogCapture.
    std::shared_ptr<void> keep_;
    std::mutex& mutex_;
    std::vector<std::string>& out_;
};

}  // namespace

LogCapture::LogCapture(logger::Level max, logger::DispatchLevels levels) : state_(std::make_shared<State>()) {
    logger::testing::replace_dispatcher(std::make_unique<CaptureSink>(state_, state_->mutex, state_->lines),
                                        std::move(levels));
    logger::set_max_level(max);
}

LogCapture::~LogCapture() {
    logger::set_max_level(logger::Level::Off);
    logger::testing::replace_dispatcher(nullptr, {});
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
    std::vector<std::string> out;
    // lines() has released the mutex by the time the copy is searched.
    for (auto& l : lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace vqt::test
