// Opening a rack's port that cannot be opened, on real pseudo-terminals: a
// port whose lock another process holds, a port this program still holds
// (the old handle during a reopen) and a missing path are logged only; none
// of them is a refused permission, so none gets the hint or the "port_busy"
// notice that tells the user to close another application.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "com_port/discovery.hpp"
#include "platform/serial_port.hpp"
#include "sim_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::com_port::discovery {
namespace {

// Holds a port open with its lock taken, as another process would.
class LockedByOther {
public:
    explicit LockedByOther(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << path;
    }
    ~LockedByOther() {
        if (fd_ >= 0) ::close(fd_);
    }
    LockedByOther(const LockedByOther&) = delete;
    LockedByOther& operator=(const LockedByOther&) = delete;

private:
    int fd_;
};

class OpenFailures : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset();
        global_app_handle::testing::reset();
        global_app_handle::set_app_handle(handle);
    }
    void TearDown() override {
        testing::reset();
        global_app_handle::testing::reset();
    }
    std::shared_ptr<test::RecordingAppHandle> handle = std::make_shared<test::RecordingAppHandle>();
};

TEST_F(OpenFailures, OnlyARefusedPermissionGetsTheHintAndTheNotice) {
    struct Case {
        const char* name;
        // Makes the port fail to open; returns its path and what keeps it so.
        std::function<std::pair<std::string, std::shared_ptr<void>>(const std::string& pty)> make;
        const char* error;  // the start of the error text after "err="
    };
    const Case cases[] = {
        {"lock held by another process",
         [](const std::string& pty) {
             return std::make_pair(pty, std::shared_ptr<void>(std::make_shared<LockedByOther>(pty)));
         },
         "lock "},
        {"held by our own earlier opening",
         [](const std::string& pty) {
             auto first = platform::serial::open_port(pty);
             EXPECT_TRUE(first.has_value()) << first.error().text;
             std::shared_ptr<void> keep;
             if (first) keep = std::shared_ptr<platform::serial::Port>(std::move(*first));
             return std::make_pair(pty, keep);
         },
         "lock "},
        {"missing path",
         [](const std::string&) { return std::make_pair(std::string("/dev/vqt-no-such-rack"), std::shared_ptr<void>()); },
         "open /dev/vqt-no-such-rack: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset();
        handle->clear();
        test::SimRack sim;
        ASSERT_TRUE(sim);
        auto [path, keep] = c.make(sim.path());
        const RackInfo rack{path, "SC5", "Lisle Design Ltd", "Smart Card Rack", "chip", &LISLE_RACK, 0x0403, 0x6015};
        test::LogCapture logs;
        EXPECT_FALSE(open_rack(rack));
        EXPECT_FALSE(open_rack(rack));
        const auto failed = logs.matching("RACK | phase=open status=failed port=" + path + " err=" + c.error);
        ASSERT_EQ(failed.size(), 2u) << (logs.lines().empty() ? std::string() : logs.lines().back());
        EXPECT_NE(failed[0].find(" ERROR "), std::string::npos) << failed[0];
        EXPECT_EQ(failed[0].find("hint="), std::string::npos) << failed[0];
        EXPECT_NE(failed[1].find("repeated=true"), std::string::npos) << failed[1];
        EXPECT_TRUE(handle->events_named("global-notification").empty());
        replay_port_busy();
        EXPECT_TRUE(handle->events_named("global-notification").empty());
        // Freed: the port opens.
        if (keep) {
            keep.reset();
            EXPECT_TRUE(open_rack(rack));
        }
    }
}

}  // namespace
}  // namespace vqt::com_port::discovery
