// Saves config.yaml again and again through the configuration library's own
// card registry (the body of the window's card save), for the fault tests
// that kill it with SIGKILL in the middle of a save.
//
//   vqt_config_saver            HOME must name the test's home folder
//
// It initialises the configuration as start-up does (a torn or unreadable
// file would be backed up as config.yaml.corrupt.* there), reads the
// generation stored so far (the "expire" of card GENERATION_CARD), prints
// "ready <generation>" and then, for g = generation + 1, ...: prints
// "saving <g>", stores the record {name "gen-<g>-" and g % 199 x's, expire g}
// (so successive files differ in length as well as in content) and prints
// "saved <g>" (or "failed <g> <error>" and ends with status 3). Every line is
// written with one write(2) before the next step, so the last line read
// tells which saves had returned when the process was killed. It dies with
// its parent (PR_SET_PDEATHSIG) and stops by itself after 100,000 saves.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "config/cards.hpp"
#include "config/init.hpp"
#include "config/store.hpp"
#include "config/types.hpp"

namespace {

constexpr const char* GENERATION_CARD = "GEN0000000000001";
constexpr const char* GENERATION_ICCID = "00000000000000A1";
constexpr std::uint64_t MAX_SAVES = 100000;

void say(const std::string& line) {
    const std::string text = line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    using namespace vqt::config;
    if (auto init = init::init_config(); !init) {
        say("error init " + init.error().text());
        return 2;
    }
    auto path = store::get_config_path();
    if (!path) {
        say("error path " + path.error().text());
        return 2;
    }
    auto loaded = store::load_config(*path);
    if (!loaded) {
        say("error load " + loaded.error().text());
        return 2;
    }
    std::uint64_t generation = 0;
    if (auto it = loaded->cards.find(GENERATION_CARD); it != loaded->cards.end() && it->second.expire)
        generation = *it->second.expire;
    say("ready " + std::to_string(generation));
    for (std::uint64_t g = generation + 1; g <= generation + MAX_SAVES; ++g) {
        types::CardConfig card;
        card.iccid = GENERATION_ICCID;
        card.name = "gen-" + std::to_string(g) + "-" + std::string(g % 199, 'x');
        card.expire = g;
        say("saving " + std::to_string(g));
        if (auto saved = cards::persist_card(GENERATION_CARD, card); !saved) {
            say("failed " + std::to_string(g) + " " + saved.error());
            return 3;
        }
        say("saved " + std::to_string(g));
    }
    return 0;
}
