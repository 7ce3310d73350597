#pragma once
// Captures every log line written while it lives (test builds only).
// Installs a dispatcher with all program targets at Trace and the maximum
// level at Trace; restores "no dispatcher, level Off" when destroyed.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"

namespace vqt::test {

class LogCapture {
public:
    explicit LogCapture(logger::Level max = logger::Level::Trace, logger::DispatchLevels levels = {});
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whole lines as written, each ending in "\n".
    std::vector<std::string> lines() const;
    // Lines that contain `needle`.
    std::vector<std::string> matching(std::string_view needle) const;
    bool contains(std::string_view needle) const { return !matching(needle).empty(); }
    void clear();

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
};

}  // namespace vqt::test
