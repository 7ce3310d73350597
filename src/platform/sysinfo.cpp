/*
 * Gathers facts about the machine from a few system calls and from the text of two /proc files.
 * Reading is kept apart from parsing: a file is loaded whole, split into key and value pairs, and
 * each parser picks out its keys by exact name. query fills every field from its own source, so
 * one failed lookup leaves the others intact.
 */
#include "platform/sysinfo.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace vqt::platform::sysinfo {
namespace {

// An unreadable file gives empty text, in which the parsers find no field, so query needs no
// separate error path.
std::string read_file(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The leading unsigned integer of `s` (after blanks).
std::optional<std::uint64_t> leading_number(std::string_view s) {
    s = trim(s);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Parsing stops at the first non-digit: "2893.202" gives 2893 and "16316412 kB" gives
    // 16316412. No digits, a minus sign or a value beyond 64 bits gives nullopt.
    if (ec != std::errc() || p == s.data()) return std::nullopt;
    return v;
}

// Calls `f(key, value)` for every "key: value" line.
template <class F>
void for_each_field(const std::string& text, F f) {
    std::string_view rest = text;
    while (!rest.empty()) {
        auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // A last line without a newline is still handled; the emptied rest then ends the loop.
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        f(trim(line.substr(0, colon)), line.substr(colon + 1));
    }
}

}  // namespace

std::optional<std::uint64_t> parse_cpuinfo_mhz(const std::string& cpuinfo) {
    std::optional<std::uint64_t> mhz;
    for_each_field(cpuinfo, [&](std::string_view key, std::string_view value) {
        // The key recurs for each processor; the first value that parses is kept.
        if (!mhz && key == "cpu MHz") mhz = leading_number(value);
    });
    return mhz;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_meminfo_kb(const std::string& meminfo) {
    std::optional<std::uint64_t> total, free;
    for_each_field(meminfo, [&](std::string_view key, std::string_view value) {
        if (key == "MemTotal") total = leading_number(value);
        else if (key == "MemFree") free = leading_number(value);
    });
    if (!total || !free) return std::nullopt;
    return std::pair{*total, *free};
}

OsInfo os_info() {
    struct utsname uts {};
    if (::uname(&uts) != 0) return OsInfo{"Unknown", "Unknown"};
    return OsInfo{uts.sysname, uts.release};
}

SystemInfo query() {
    SystemInfo info;
    auto os = os_info();
    info.os_type = std::move(os.os_type);
    info.os_release = std::move(os.os_release);

    // gethostname need not terminate a truncated name, so the last byte is held back as a zero.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') info.hostname = host;
    else info.hostname = "Unknown";

    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    info.cpu_count = cpus > 0 ? static_cast<unsigned>(cpus) : 0;

    info.cpu_mhz = parse_cpuinfo_mhz(read_file("/proc/cpuinfo"));

    if (auto mem = parse_meminfo_kb(read_file("/proc/meminfo"))) {
        info.mem_total_kb = mem->first;
        info.mem_free_kb = mem->second;
    } else {
        struct sysinfo si {};
        if (::sysinfo(&si) == 0) {
            // The sizes count blocks of mem_unit bytes: 4194304 blocks of 4096 bytes make 16777216
            // KB. Widening before the multiplication avoids overflow where long has 32 bits.
            std::uint64_t unit = si.mem_unit ? si.mem_unit : 1;
            info.mem_total_kb = static_cast<std::uint64_t>(si.totalram) * unit / 1024;
            info.mem_free_kb = static_cast<std::uint64_t>(si.freeram) * unit / 1024;
        }
    }
    return info;
}

}  // namespace vqt::platform::sysinfo
