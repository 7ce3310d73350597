// The test-build port list: the JSON file that VQT_TEST_PORT_LIST names
// replaces the enumeration on every call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/port_list.hpp"

namespace vqt::platform::serial {
namespace {

// Tests the parser on literal JSON texts first, then the scan that reads such a text from disk.
// The table test compares the result of parse_test_port_list with entries built by usb and plain,
// or with the start of an error text. The fixture points the environment variable at a file in a
// folder of its own, so list_ports answers from there while the test changes that file between
// calls. The variable belongs to the whole process, so TearDown puts the old value back.
PortListEntry usb(std::string port, std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid,
                  std::optional<std::string> m, std::optional<std::string> p, std::optional<std::string> s) {
    return PortListEntry{std::move(port), PortType::usb, vid, pid, std::move(m), std::move(p), std::move(s)};
}

PortListEntry plain(std::string port, PortType type) {
    PortListEntry e;
    e.port = std::move(port);
    e.type = type;
    return e;
}

TEST(TestPortList, ParsesTheFileFormat) {
    // The JSON gives ids in decimal and the expected entries in hex: 1027 is 0x0403 and 24597 is
    // 0x6015. A vid of 65536 is one past the largest 16-bit value, so it must fail and not wrap to
    // 0. Errors count entries from 0.
    const struct {
        const char* name;
        const char* text;
        std::optional<std::vector<PortListEntry>> entries;  // none: an enumeration failure
        const char* error;                                  // its text (a prefix), when failing
    } cases[] = {
        {"full USB entry",
         R"([{"port": "/dev/ttyUSB0", "type": "usb", "vid": 1027, "pid": 24597,
              "manufacturer": "Lisle Design Ltd", "product": "Smart Card Rack", "serial": "SC0042A"}])",
         std::vector{usb("/dev/ttyUSB0", 0x0403, 0x6015, "Lisle Design Ltd", "Smart Card Rack", "SC0042A")}, nullptr},
        {"USB fields null or absent",
         R"([{"port": "/tmp/a", "type": "usb", "vid": null, "manufacturer": null}, {"port": "/tmp/b", "type": "usb", "pid": 1}])",
         std::vector{usb("/tmp/a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
                     usb("/tmp/b", std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt)},
         nullptr},
        {"other types, and no type at all",
         R"([{"port": "/dev/ttyS0", "type": "pci"}, {"port": "/dev/rfcomm0", "type": "bluetooth"},
             {"port": "/dev/ttyS1", "type": "unknown"}, {"port": "/dev/ttyS2"}])",
         std::vector{plain("/dev/ttyS0", PortType::pci), plain("/dev/rfcomm0", PortType::bluetooth),
                     plain("/dev/ttyS1", PortType::unknown), plain("/dev/ttyS2", PortType::unknown)},
         nullptr},
        {"empty list", "[]", std::vector<PortListEntry>{}, nullptr},
        {"a failed enumeration", R"({"error": "IOKit is asleep"})", std::nullopt, "IOKit is asleep"},
        {"not JSON", "[{", std::nullopt, "test port list:"},
        {"object without error", R"({"ports": []})", std::nullopt, "test port list:"},
        {"entry without port", R"([{"type": "usb"}])", std::nullopt, "test port list: entry 0:"},
        {"unknown type", R"([{"port": "/a", "type": "serial"}])", std::nullopt, "test port list: entry 0:"},
        {"vid out of range", R"([{"port": "/a", "type": "usb", "vid": 65536}])", std::nullopt, "test port list: entry 0:"},
        {"pid as text", R"([{"port": "/a", "type": "usb", "pid": "6015"}])", std::nullopt, "test port list: entry 0:"},
        {"serial as a number", R"([{"port": "/a", "type": "usb", "serial": 42}])", std::nullopt,
         "test port list: entry 0:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_test_port_list(c.text);
        if (c.entries) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.entries);
        } else {
            ASSERT_FALSE(r.has_value());
            // With position 0, rfind can match only at the start: 0 means the error begins with
            // the expected prefix, npos that it does not.
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        }
    }
}

class PortListFile : public ::testing::Test {
protected:
    // The process id keeps parallel runs apart, the test name the tests of one process. GoogleTest
    // builds a new fixture object for each test, so the current test is already known when this
    // initialiser runs.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("vqt-port-list-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::path file = dir / "ports.json";
    // Empty when the variable was not set at all, which TearDown restores differently from a
    // variable set to empty text.
    std::optional<std::string> saved;

    void SetUp() override {
        std::filesystem::create_directories(dir);
        // The text is copied before setenv, which may invalidate the pointer that getenv returned.
        if (const char* v = std::getenv(TEST_PORT_LIST_ENV)) saved = v;
        ::setenv(TEST_PORT_LIST_ENV, file.c_str(), 1);
    }
    void TearDown() override {
        if (saved) ::setenv(TEST_PORT_LIST_ENV, saved->c_str(), 1);
        else ::unsetenv(TEST_PORT_LIST_ENV);
        std::filesystem::remove_all(dir);
    }
    void write(const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the next list_ports call
        // finds the whole text on disk.
        std::ofstream(file, std::ios::trunc) << text;
    }
};

TEST_F(PortListFile, EveryScanReadsTheFileAgain) {
    // SetUp creates the folder but not the file: a missing file counts as no ports, not as a
    // failure.
    auto missing = list_ports();
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_TRUE(missing->empty());

    write(R"([{"port": "/tmp/rack0", "type": "usb", "vid": 1027, "pid": 24597, "serial": "SC0042"}])");
    auto one = list_ports();
    ASSERT_TRUE(one.has_value()) << one.error();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].port, "/tmp/rack0");
    EXPECT_EQ((*one)[0].serial, "SC0042");

    write(R"({"error": "enumeration broke"})");
    auto failed = list_ports();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "enumeration broke");

    // The file has to go first, since create_directory does not replace a regular file.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);  // a folder where the file should be
    auto folder = list_ports();
    ASSERT_FALSE(folder.has_value());
    EXPECT_NE(folder.error().find("cannot be read"), std::string::npos) << folder.error();
}

}  // namespace
}  // namespace vqt::platform::serial
