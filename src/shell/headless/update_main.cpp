// kestrum-headless-update (test builds only): kestrum-headless built with the
// test-only update key and a loopback manifest URL, for the process test of
// the self-update. One executable plays two versions: when a file named
// VERSION lies next to the executable (after symlinks are resolved), its
// first line replaces the build's version text for the whole run, so
// <prefix>/versions/0.8.3/ holding this executable and a VERSION "0.8.3" runs
// as 0.8.3.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/app_version.hpp"
#include "shell/headless/headless_shell.hpp"
#include "app/run.hpp"
#include "platform/update/semver.hpp"

namespace {

// 0: no VERSION file, or its version applied; 2: a VERSION file that cannot be used.
int apply_version_file() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "kestrum-headless-update: cannot find the running program: %s\n", ec.message().c_str());
        return 2;
    }
    const auto file = exe.parent_path() / "VERSION";
    if (!std::filesystem::exists(file, ec)) return 0;
    std::ifstream in(file);
    std::string version;
    std::getline(in, version);
    if (!in || !vqt::platform::update::parse_semver(version)) {
        std::fprintf(stderr, "kestrum-headless-update: %s does not hold a version\n", file.c_str());
        return 2;
    }
    vqt::testing::set_app_version(version);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (int failed = apply_version_file(); failed != 0) return failed;
    return vqt::run(argc, argv, &vqt::shell::headless::run_shell);
}
