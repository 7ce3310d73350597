/*
 * Gives each config test a private home directory and lets it choose how saving goes wrong. The
 * fixture points HOME at a fresh temporary directory, clears the process-wide config state and
 * installs a recording handle, so the code under test works on files that the helpers can write,
 * read back and inspect. The file system doubles override single steps and pass the rest to the
 * real implementation. They take effect only once installed through the store's testing hook, and
 * clearing the state uninstalls them.
 */
#pragma once
// A temporary HOME with a clean configuration state for each test, a
// recording application handle, a file system that fails one chosen step and
// one that holds a save in its flush.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/cache.hpp"
#include "config/init.hpp"
#include "config/services.hpp"
#include "config/store.hpp"
#include "ui_state/global_app_handle.hpp"
#include "support/recording_app_handle.hpp"

namespace vqt::test {

namespace fs = std::filesystem;

// None matches no override, so every call goes through; a subclass can pass it and add failures of
// its own.
enum class Step { None, Open, Chmod, Write, Sync, Close, Rename, SyncDir, Copy };

// Fails the chosen step with EIO (a write first writes half of the data).
class FailingFileSystem : public config::store::FileSystem {
public:
    explicit FailingFileSystem(Step fail) : fail_(fail) {}
    using Base = config::store::FileSystem;
    using IoError = config::IoError;

    std::expected<int, IoError> open_for_write(const fs::path& p) override {
        if (fail_ == Step::Open) return std::unexpected(IoError::from_errno(EIO));
        return Base::open_for_write(p);
    }
    std::expected<void, IoError> set_owner_only(int fd) override {
        if (fail_ == Step::Chmod) return std::unexpected(IoError::from_errno(EIO));
        return Base::set_owner_only(fd);
    }
    std::expected<void, IoError> write_all(int fd, std::string_view data) override {
        // Half of the data really lands in the file, for example 5 of 11 bytes, so the caller has
        // to cope with a truncated file and not merely with an error. The code is ENOSPC, as for
        // Copy.
        if (fail_ == Step::Write) {
            (void)Base::write_all(fd, data.substr(0, data.size() / 2));
            return std::unexpected(IoError::from_errno(ENOSPC));
        }
        return Base::write_all(fd, data);
    }
    std::expected<void, IoError> sync(int fd) override {
        if (fail_ == Step::Sync) return std::unexpected(IoError::from_errno(EIO));
        return Base::sync(fd);
    }
    std::expected<void, IoError> close(int fd) override {
        // The real close comes first, so the descriptor is released even when a failure is
        // reported.
        auto r = Base::close(fd);
        if (fail_ == Step::Close) return std::unexpected(IoError::from_errno(EIO));
        return r;
    }
    std::expected<void, IoError> rename(const fs::path& from, const fs::path& to) override {
        // Returns before the real rename, so source and target both stay as they were.
        if (fail_ == Step::Rename) return std::unexpected(IoError::from_errno(EIO));
        return Base::rename(from, to);
    }
    std::expected<void, IoError> sync_dir(const fs::path& dir) override {
        if (fail_ == Step::SyncDir) return std::unexpected(IoError::from_errno(EIO));
        return Base::sync_dir(dir);
    }
    std::expected<void, IoError> copy_owner_only(const fs::path& from, const fs::path& to) override {
        if (fail_ == Step::Copy) return std::unexpected(IoError::from_errno(ENOSPC));
        return Base::copy_owner_only(from, to);
    }

private:
    Step fail_;
};

// A save whose flush waits (at most 10 s) until the test sets `release`;
// `in_sync` is ready once a save has reached the flush.
struct HeldSync : config::store::FileSystem {
    // Can be set only once: a second flush through the same object would throw std::future_error,
    // so use a new object for each held save.
    std::promise<void> in_sync;
    // Must be assigned from a promise's future before the save starts, since waiting on an empty
    // shared_future is undefined.
    std::shared_future<void> release;
    std::expected<void, config::IoError> sync(int fd) override {
        in_sync.set_value();
        // The result is ignored: after a timeout the flush simply goes ahead, so a forgotten
        // release delays a test but cannot hang it.
        release.wait_for(std::chrono::seconds(10));
        return FileSystem::sync(fd);
    }
};

// A card with every detail learnt, numbered `i`: 24 nodes in the file (its
// key, its mapping, nine keys, seven scalars and two pairs of three).
inline config::types::CardConfig learnt_card(int i) {
    // The same number gives an equal card, so tests can rebuild one to compare. For 255 the iccid
    // is 00000000000000FF.
    config::types::CardConfig c;
    c.iccid = fmt::format("{:016X}", i);
    c.name = fmt::format("Card {}", i);
    c.expire = 1'900'000'000;
    c.t_protocol = "T1";
    c.card_type = 2;
    c.structure_version = std::pair<std::uint8_t, std::uint8_t>{1, 2};
    c.company_name = "Fleet";
    c.company_address = "Road 1";
    c.last_auth = std::pair<std::uint64_t, bool>{1'800'000'000, true};
    return c;
}

class ConfigEnv : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/vqt-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        ::setenv("HOME", root_.c_str(), 1);
        // Clears what an earlier test in this process may have left, before the new handle goes
        // in.
        reset_state();
        app_ = std::make_shared<RecordingAppHandle>();
        global_app_handle::set_app_handle(app_);
    }

    void TearDown() override {
        reset_state();
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        else ::unsetenv("HOME");
        std::error_code ec;
        // The error_code overload does not throw, so a failed cleanup does not fail the test.
        fs::remove_all(root_, ec);
    }

    // Tests also call this midway to imitate a restart: the files stay, while the state in memory
    // goes. It does not install the recording handle again.
    static void reset_state() {
        config::cache::testing::reset();
        config::init::testing::reset();
        config::store::testing::set_file_system(nullptr);
        config::store::testing::reset_write_lock();
        config::store::testing::reopen_saves();
        config::services::install(nullptr);
        global_app_handle::testing::reset();
    }

    void fail_step(Step s) { config::store::testing::set_file_system(std::make_shared<FailingFileSystem>(s)); }

    fs::path dir() const { return root_ / "Documents" / "vqt"; }
    fs::path config_path() const { return dir() / "config.yaml"; }

    void write_config(std::string_view text, fs::perms mode = fs::perms(0644)) {
        fs::create_directories(dir());
        // The temporary stream closes at the end of this statement, so the data is written before
        // the mode is set.
        std::ofstream(config_path(), std::ios::binary) << text;
        fs::permissions(config_path(), mode);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        // A missing file gives 0, which no comparison with 0600 accepts. Links are followed.
        if (::stat(p.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
    std::vector<fs::path> backups() const {
        std::vector<fs::path> out;
        if (!fs::exists(dir())) return out;
        for (const auto& e : fs::directory_iterator(dir()))
            if (e.path().filename().string().starts_with("config.yaml.corrupt.")) out.push_back(e.path());
        // Directory order is unspecified; the time stamp in the names makes sorted order oldest
        // first.
        std::sort(out.begin(), out.end());
        return out;
    }
    config::types::ConfigurationFile load() const {
        auto c = config::store::load_config(config_path());
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
        return c ? *c : config::types::ConfigurationFile{};
    }

    fs::path root_;
    // Empty when HOME was not set, so that TearDown unsets it again.
    std::optional<std::string> old_home_;
    std::shared_ptr<RecordingAppHandle> app_;
};

}  // namespace vqt::test
