#pragma once
// A description of the machine for the launch banner: operating-system type
// and release, host name, processor count and speed, memory.
//
// Stateless; safe from any thread; reads /proc and calls uname, sysconf,
// sysinfo and gethostname (fast local calls, never waits on anything else).

#include <cstdint>
#include <optional>
#include <string>

namespace vqt::platform::sysinfo {

struct SystemInfo {
    std::string os_type;     // "Linux"; "Unknown" when the query fails
    std::string os_release;  // kernel release; "Unknown" when the query fails
    std::string hostname;    // "Unknown" when the query fails
    unsigned cpu_count = 0;  // online processors; 0 when the query fails
    std::optional<std::uint64_t> cpu_mhz;
    std::optional<std::uint64_t> mem_total_kb;
    std::optional<std::uint64_t> mem_free_kb;
};

SystemInfo query();

// The operating system's type and release alone (one uname call, no /proc
// file): for what is asked often, such as the settings report. Reading
// /proc/cpuinfo costs about half a millisecond on an 8-core machine.
struct OsInfo {
    std::string os_type;     // "Unknown" when the query fails
    std::string os_release;  // "Unknown" when the query fails
};
OsInfo os_info();

// Parsers of the /proc files, exposed for tests. Return nullopt when the text
// carries no usable figure.
std::optional<std::uint64_t> parse_cpuinfo_mhz(const std::string& cpuinfo);
// {MemTotal, MemFree} in KB.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_meminfo_kb(const std::string& meminfo);

}  // namespace vqt::platform::sysinfo
