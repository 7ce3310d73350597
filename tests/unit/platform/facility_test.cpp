// The update facility end to end against a loopback HTTP server: manifest
// check, download with progress and its limit, signature refusals, install.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/update/facility.hpp"
#include "platform/update/manifest.hpp"
#include "update_test_util.hpp"

namespace vqt::platform::update {
namespace {

using namespace vqt::update_test;
using namespace std::chrono_literals;

// Members are initialised in declaration order and destroyed in reverse: `tmp` comes first because
// the paths below are built from it, and the server goes before the folder it serves.
class FacilityTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path www = tmp.path() / "www";
    MinisignKey key{tmp.path() / "key"};
    fs::path prefix = make_installed_layout(tmp.path());
    // Optional because it is started in SetUp, once the `www` folder exists.
    std::optional<HttpServer> server;

    void SetUp() override {
        fs::create_directories(www);
        server.emplace(www);
    }

    // Publishes `package` as package.tar.gz with a manifest for `version`.
    void publish(const std::string& version, const std::string& package, std::optional<std::string> signature = {},
                 const std::string& path_prefix = "") {
        write_file(www / "package.tar.gz", package);
        // The entry sits under the key of the platform the test runs on, where the updater looks.
        // `path_prefix` picks a behaviour of the test server: the tests use "/nolength" for a
        // reply without a total and "/slow" for a throttled one. Without `signature` the package
        // is signed with the fixture's key.
        nlohmann::json manifest = {
            {"version", version},
            {"notes", "fixes"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{std::string(platform_key()),
               {{"url", server->url(path_prefix + "/package.tar.gz")}, {"signature", signature.value_or(key.sign(package))}}}}}};
        write_file(www / "latest.json", manifest.dump());
    }

    SystemUpdateFacility facility(std::string public_key = {}) {
        FacilitySettings s;
        // An empty argument means the fixture's own key, the one publish signs with by default.
        s.public_key = public_key.empty() ? key.public_key_file() : public_key;
        s.stable_url = server->url("/latest.json");
        s.beta_url = server->url("/updater-beta/latest.json");
        s.current_version = "0.8.2";
        // The layout is given explicitly, since the test binary does not run from an installed
        // prefix.
        s.layout = InstallLayout{prefix, "kestrum"};
        return SystemUpdateFacility(std::move(s));
    }

    // The updater is bound to the stable endpoint, the latest.json that publish writes.
    std::shared_ptr<Updater> updater(SystemUpdateFacility& f) {
        auto u = f.build({f.stable_endpoint()}, 30s);
        EXPECT_TRUE(u) << (u ? "" : u.error());
        return *u;
    }
};

TEST_F(FacilityTest, ChecksTheManifestAgainstTheRunningVersion) {
    auto f = facility();
    // One updater serves all the cases, so each check must fetch the manifest again and not reuse
    // an earlier answer.
    auto u = updater(f);
    struct Case {
        const char* version;
        bool newer;
    };
    // A pre-release sorts below its release, so 0.8.2-rc.1 is older than the running 0.8.2, while
    // 0.9.0-beta.1 is still above it.
    for (auto c : {Case{"0.8.3", true}, Case{"0.8.2", false}, Case{"0.8.1", false}, Case{"0.8.2-rc.1", false},
                   Case{"0.9.0-beta.1", true}}) {
        SCOPED_TRACE(c.version);
        publish(c.version, make_package(program_entries(c.version)));
        auto r = u->check({});
        ASSERT_TRUE(r) << r.error().message;
        // The result has two levels: the outer one says whether the check worked, the inner one
        // whether there is an update. An older version is a success with nothing inside.
        ASSERT_EQ(r->has_value(), c.newer);
        if (c.newer) {
            EXPECT_EQ((*r)->version, c.version);
            EXPECT_EQ((*r)->notes, "fixes");
            EXPECT_EQ((*r)->url, server->url("/package.tar.gz"));
        }
    }
}

TEST_F(FacilityTest, ReportsUnusableManifestsAndEndpoints) {
    auto f = facility();
    auto u = updater(f);
    struct Case {
        const char* what;
        std::string manifest;
        const char* error_part;
    };
    // The last two cases use 9.0.0 to get past the version comparison; a version that is not newer
    // would end the check before the platform entry is looked at.
    const Case cases[] = {
        {"not json", "<html>", "not a JSON object"},
        {"no version", R"({"platforms":{}})", "no version"},
        {"bad version", R"({"version":"latest","platforms":{}})", "version is invalid"},
        {"newer without this platform", R"({"version":"9.0.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})",
         "no package for"},
        {"newer without signature",
         R"({"version":"9.0.0","platforms":{")" + std::string(platform_key()) + R"(":{"url":"https://x"}}})", "no signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(www / "latest.json", c.manifest);
        auto r = u->check({});
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
    // Not newer: the platform entry is not needed.
    write_file(www / "latest.json", R"({"version":"0.8.2"})");
    auto same = u->check({});
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->has_value());

    // Nothing was published under this path, so the server answers 404, and the status must reach
    // the message.
    auto missing = f.build({server->url("/missing")}, 30s);
    ASSERT_TRUE(missing);
    auto r = (*missing)->check({});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("404"), std::string::npos) << r.error().message;

    // Only https, and plain http only to the loopback host in test builds.
    EXPECT_TRUE(f.parse_endpoint("https://releases.example/latest.json"));
    EXPECT_TRUE(f.parse_endpoint(server->url("/latest.json")));
    EXPECT_FALSE(f.parse_endpoint("http://releases.example/latest.json"));
    // The loopback host does not help here: the exception covers plain http only, not other
    // schemes.
    EXPECT_FALSE(f.parse_endpoint("ftp://127.0.0.1/latest.json"));
    EXPECT_FALSE(f.parse_endpoint("not a url"));
    // build applies the same endpoint rule, so a refused URL cannot get in by skipping
    // parse_endpoint.
    EXPECT_FALSE(f.build({"http://releases.example/latest.json"}, 30s));
}

TEST_F(FacilityTest, UnconfiguredBuildRefusesUpdates) {
    FacilitySettings s;  // no key, no endpoints
    SystemUpdateFacility f(s);
    ASSERT_FALSE(f.available());
    EXPECT_EQ(f.available().error(), "updates are not configured in this build");
    // build repeats the refusal of available(), so a caller that did not ask first gets the same
    // message.
    auto b = f.build({f.stable_endpoint()}, 30s);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "updates are not configured in this build");
    // The product's compiled-in settings of this test build are empty.
    EXPECT_FALSE(make_system_facility()->available());
}

TEST_F(FacilityTest, DownloadsWithProgressVerifiesAndInstalls) {
    std::string package = make_package(program_entries("0.8.3"));
    publish("0.8.3", package);
    auto f = facility();
    auto u = updater(f);
    auto found = u->check({});
    ASSERT_TRUE(found && found->has_value());

    std::size_t received = 0, finished = 0;
    std::optional<std::uint64_t> total;
    // `n` is the size of one chunk and not a running total, so it has to be added up.
    DownloadProgress progress{[&](std::size_t n, std::optional<std::uint64_t> t) {
                                  received += n;
                                  total = t;
                              },
                              [&] { ++finished; }};
    auto bytes = u->download(**found, progress, {});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(*bytes, bytes_of(package));
    EXPECT_EQ(received, package.size());
    // An optional equals a number only when it holds one, so this also proves that a total was
    // reported.
    EXPECT_EQ(total, package.size());
    EXPECT_EQ(finished, 1u);

    // Takes the bytes download returned after verifying them, with the descriptor that check
    // found.
    ASSERT_TRUE(f.install(*bytes, **found));
    EXPECT_EQ(current_version(prefix), "0.8.3");
}

TEST_F(FacilityTest, APackageURLThatIsNotHttpsIsNotFetched) {
    auto f = facility();
    // The descriptor is made by hand and never passes through check, so download itself must apply
    // the https rule.
    UpdateDescriptor d{"0.8.3", "", "", "http://releases.example/kestrum.tar.gz", key.sign("x")};
    auto r = updater(f)->download(d, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "only https URLs are allowed, not http");
}

TEST_F(FacilityTest, WithoutATotalLengthChunksComeWithoutTotal) {
    std::string package = make_package(program_entries("0.8.3"));
    publish("0.8.3", package, {}, "/nolength");
    auto f = facility();
    auto found = updater(f)->check({});
    ASSERT_TRUE(found && found->has_value());
    std::size_t received = 0, finished = 0;
    // Collected with |=, so a single chunk that reports a total is enough to fail the test.
    bool any_total = false;
    auto bytes = updater(f)->download(**found,
                                      {[&](std::size_t n, std::optional<std::uint64_t> t) {
                                           received += n;
                                           any_total |= t.has_value();
                                       },
                                       [&] { ++finished; }},
                                      {});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(received, package.size());
    EXPECT_FALSE(any_total);
    EXPECT_EQ(finished, 1u);
}

TEST_F(FacilityTest, RefusedPackagesChangeNothingOnDisk) {
    const std::string package = make_package(program_entries("0.8.3"));
    MinisignKey other(tmp.path() / "other");
    auto good_sig = key.sign(package);
    auto edited_sig = good_sig;
    // The 11 is the length of "timestamp:1". The trusted comment has to contain that text:
    // otherwise find returns npos and replace throws. The package signature stays valid, so only
    // the check of the comment can refuse.
    edited_sig.replace(edited_sig.find("timestamp:1"), 11, "timestamp:2");
    std::string flipped = package;
    // Flipping one bit always changes the byte and keeps the length, so only the content differs.
    flipped[flipped.size() / 2] ^= 0x20;

    struct Case {
        const char* what;
        std::string served;
        std::string signature;
        const char* error;
    };
    // An empty signature is filled in below by signing what is served. The traversal package
    // therefore verifies, and it is left to extraction to refuse it.
    const Case cases[] = {
        {"flipped byte", flipped, good_sig, "the update package's signature does not verify"},
        {"another key", package, other.sign(package), "the update package was signed with another key"},
        {"edited trusted comment", package, edited_sig, "the update signature's trusted comment does not verify"},
        {"path traversal entry, signed",
         make_package({{Entry::file, "kestrum", "x", 0755}, {Entry::file, "../../escaped", "x"}}), "", "unsafe path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sig = c.signature.empty() ? key.sign(c.served) : c.signature;
        publish("0.8.3", c.served, sig);
        auto before = snapshot(tmp.path() / "app");
        auto f = facility();
        auto u = updater(f);
        auto found = u->check({});
        ASSERT_TRUE(found && found->has_value());
        auto bytes = u->download(**found, {}, {});
        // A package may be refused by download or later by install, so the message is taken from
        // whichever failed.
        std::string error;
        if (!bytes)
            error = bytes.error().message;
        else if (auto r = f.install(*bytes, **found); !r)
            error = r.error();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(snapshot(tmp.path() / "app"), before);
        // Where `../../escaped` would land if it were followed from a folder inside `app`.
        EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
        EXPECT_EQ(current_version(prefix), "0.8.2");
    }
}

TEST_F(FacilityTest, ADownloadIsAbortedAtItsLimitOrWhenStopped) {
    // 64 KiB at 640 bytes per second: far longer than either limit.
    std::string big(64 * 1024, 'x');
    publish("0.8.3", big, {}, "/slow");
    auto f = facility();
    auto u = updater(f);
    auto found = u->check({});
    ASSERT_TRUE(found && found->has_value());

    auto started = std::chrono::steady_clock::now();
    std::size_t received = 0;
    auto r = u->download(**found, {[&](std::size_t n, auto) { received += n; }, {}},
                         StopCondition{started + 500ms, nullptr});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().timed_out()) << r.error().message;
    // Some bytes must have arrived, which shows that a running transfer was cut off and not one
    // that failed to start.
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, big.size());
    EXPECT_LT(took, 5s);  // aborted, not run to the end (about 100 s)

    // Shared ownership keeps the flag alive for the thread, the download and this test, whichever
    // finishes last.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([stop] {
        std::this_thread::sleep_for(300ms);
        stop->store(true);
    });
    started = std::chrono::steady_clock::now();
    // No deadline this time: only the flag, set after 300 ms, can end the transfer.
    r = u->download(**found, {}, StopCondition{std::nullopt, stop});
    // Joined before the assertion, because a failing ASSERT returns at once and destroying a
    // joinable thread terminates the process.
    stopper.join();
    ASSERT_FALSE(r);
    // The kind keeps a requested stop apart from the timeout above.
    EXPECT_EQ(r.error().kind, UpdateError::Kind::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace vqt::platform::update
