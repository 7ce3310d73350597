// The shells' shared texts: the answer to an unknown command stays short
// whatever name the page sent, and is never cut inside a character.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell.hpp"
#include "base/utf8.hpp"

namespace vqt::shell {
namespace {

TEST(UnknownCommandError, TheNameIsShownWholeOrCutAtACharacter) {
    const std::size_t shown = UNKNOWN_NAME_SHOWN;
    struct Case {
        std::string name;
        std::string expected;  // the whole answer
    };
    const std::string long_ascii(shown, 'a');
    // "é" is two bytes: the byte at the cut is the second of one.
    const std::string odd = std::string(shown - 1, 'b') + "\xC3\xA9" + "tail";
    const std::vector<Case> cases = {
        {"", "unknown command "},
        {"no_such_command", "unknown command no_such_command"},
        {long_ascii, "unknown command " + long_ascii},
        {long_ascii + "z", "unknown command " + long_ascii + "... (" + std::to_string(shown + 1) + " bytes)"},
        {odd, "unknown command " + std::string(shown - 1, 'b') + "... (" + std::to_string(odd.size()) + " bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        const std::string error = unknown_command_error(c.name);
        EXPECT_EQ(error, c.expected);
        EXPECT_TRUE(utf8::is_valid(error));
    }
    // A name of nearly the channel's whole line limit gives an answer of a few hundred bytes.
    const std::string huge((16u << 20) - 64, 'x');
    EXPECT_LT(unknown_command_error(huge).size(), shown + 64);
}

}  // namespace
}  // namespace vqt::shell
