// The system description of the launch banner: parsing of /proc text and the live query.
#include <gtest/gtest.h>

#include "platform/sysinfo.hpp"

namespace vqt::platform::sysinfo {
namespace {

// Feeds fixed /proc texts to the two parsers, where a missing or unreadable value must give
// nullopt, then runs query on the real machine and checks only what holds on any Linux host.
TEST(SysInfo, CpuinfoSpeedIsTheFirstProcessorsWholeMhz) {
    // 2096.064 is cut to 2096, and the 800.000 of the second processor is ignored.
    EXPECT_EQ(parse_cpuinfo_mhz("processor\t: 0\nmodel name\t: X\ncpu MHz\t\t: 2096.064\n\nprocessor\t: 1\ncpu MHz\t\t: 800.000\n"),
              2096u);
    EXPECT_EQ(parse_cpuinfo_mhz("processor : 0\nBogoMIPS : 48.00\n"), std::nullopt);  // no speed line (many ARM boards)
    EXPECT_EQ(parse_cpuinfo_mhz("cpu MHz : unknown\n"), std::nullopt);
    EXPECT_EQ(parse_cpuinfo_mhz(""), std::nullopt);
}

TEST(SysInfo, MeminfoTotalAndFree) {
    const std::string meminfo =
        "MemTotal:       24682084 kB\nMemFree:        20559212 kB\nMemAvailable:   22883140 kB\nBuffers: 1 kB\n";
    EXPECT_EQ(parse_meminfo_kb(meminfo), (std::pair<std::uint64_t, std::uint64_t>{24682084, 20559212}));
    // One of the two lines alone is not enough: the result is a full pair or nothing.
    EXPECT_EQ(parse_meminfo_kb("MemTotal: 100 kB\n"), std::nullopt);
    EXPECT_EQ(parse_meminfo_kb("MemFree: 100 kB\n"), std::nullopt);
    EXPECT_EQ(parse_meminfo_kb("garbage"), std::nullopt);
}

TEST(SysInfo, LiveQueryFillsEveryField) {
    SystemInfo info = query();
    EXPECT_EQ(info.os_type, "Linux");
    EXPECT_FALSE(info.os_release.empty());
    EXPECT_NE(info.os_release, "Unknown");
    EXPECT_FALSE(info.hostname.empty());
    EXPECT_GT(info.cpu_count, 0u);
    // These assertions stop the test before the last line dereferences an empty optional.
    ASSERT_TRUE(info.mem_total_kb.has_value());
    ASSERT_TRUE(info.mem_free_kb.has_value());
    EXPECT_LE(*info.mem_free_kb, *info.mem_total_kb);
}

}  // namespace
}  // namespace vqt::platform::sysinfo
