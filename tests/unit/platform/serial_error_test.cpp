// Serial port errors carry errno with its text, and tell a refused
// permission (the only kind the rack discovery treats apart) from the rest.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/serial_port.hpp"

namespace vqt::platform::serial {
namespace {

TEST(SerialError, KindFollowsErrno) {
    const struct {
        int err;
        Error::Kind kind;
    } cases[] = {
        {EACCES, Error::Kind::permission_denied}, {EPERM, Error::Kind::permission_denied},
        {EBUSY, Error::Kind::other},              {ENOENT, Error::Kind::other},
        {EIO, Error::Kind::other},                {EAGAIN, Error::Kind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        auto e = error_from_errno("open /dev/ttyUSB0", c.err);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.code, c.err);
        EXPECT_EQ(e.text, std::string("open /dev/ttyUSB0: ") + std::strerror(c.err));
    }
    auto t = timed_out_error("read");
    EXPECT_TRUE(t.timed_out());
    EXPECT_FALSE(t.permission_denied());
    EXPECT_EQ(t.code, 0);
    EXPECT_EQ(t.text, "read: timed out");
}

}  // namespace
}  // namespace vqt::platform::serial
