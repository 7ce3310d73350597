#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "support/log_capture.hpp"

namespace vqt::logger {
namespace {

TEST(LogDispatch, DisplayTargetStripsProgramPrefix) {
    EXPECT_EQ(display_target("app_lib::com_port::transport::wire"), "com_port::transport::wire");
    EXPECT_EQ(display_target("app_lib"), "app_lib");
    EXPECT_EQ(display_target("app_lib::"), "");
    EXPECT_EQ(display_target("rumqttc::state"), "rumqttc::state");
}

}  // namespace
}  // namespace vqt::logger
