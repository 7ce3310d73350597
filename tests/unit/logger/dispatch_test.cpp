#include <gtest/gtest.h>

#include "logger.hpp"
#include "support/log_capture.hpp"

namespace vqt::logger {
namespace {

TEST(LogDispatch, DisplayTargetStripsProgramPrefix) {
    EXPECT_EQ(display_target("app_lib::com_port::transport::wire"), "com_port::transport::wire");
    EXPECT_EQ(display_target("app_lib"), "app_lib");
    EXPECT_EQ(display_target("app_lib::"), "");
    EXPECT_EQ(display_target("netlink::session"), "netlink::session");  // a platform component
}

}  // namespace
}  // namespace vqt::logger
