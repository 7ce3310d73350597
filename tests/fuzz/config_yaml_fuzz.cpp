// The configuration file's reader: any bytes as config.yaml. Checks that
//   - a text that is not YAML text is refused, and the same text without its
//     forbidden characters is YAML text;
//   - a parsed document written out again reads back to the same value;
//   - a configuration read from the text, written and read again is the same
//     configuration, and writing it again gives the same text;
//   - reading the text entry by entry (the repair of a file past the reader's
//     limits) keeps a mapping within its node budgets.

#include <algorithm>
#include <cmath>

#include "config/store.hpp"
#include "config/types.hpp"
#include "config/yaml.hpp"
#include "fuzz_support.hpp"

namespace yaml = vqt::config::yaml;
namespace types = vqt::config::types;

namespace {

// Value equality in which a NaN equals a NaN (".nan" reads as one).
bool same(const yaml::Value& a, const yaml::Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case yaml::Value::Kind::Number:
            if (!a.number.integer && !b.number.integer && std::isnan(a.number.real) && std::isnan(b.number.real))
                return true;
            return a == b;
        case yaml::Value::Kind::Sequence:
        case yaml::Value::Kind::Tagged:
            if (a.text != b.text || a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i)
                if (!same(a.items[i], b.items[i])) return false;
            return true;
        case yaml::Value::Kind::Mapping:
            if (a.entries.size() != b.entries.size()) return false;
            for (std::size_t i = 0; i < a.entries.size(); ++i)
                if (!same(a.entries[i].first, b.entries[i].first) || !same(a.entries[i].second, b.entries[i].second))
                    return false;
            return true;
        default: return a == b;
    }
}

// A tag holding a flow indicator: libfyaml reads "[!a], b]" with the tag
// "!a]" (YAML 1.2 ends a tag there), and such a tag cannot be written so
// that it reads back. The application writes the configuration from its
// model, which keeps no tags; a parsed tree is written only into the log
// line of a malformed card.
//
// A collection used as a mapping key ("? [a]: b"): libyaml writes nested
// ones in a form libfyaml reads as another tree. The configuration's keys
// are texts and numbers.
bool unwritable(const yaml::Value& v) {
    // (A comma is part of "tag:yaml.org,2002:..." URIs.)
    if (v.is_tagged() && (v.text.find_first_of("[]{}") != std::string::npos ||
                          (v.text.find(',') != std::string::npos && !v.text.starts_with("tag:"))))
        return true;
    for (const auto& i : v.items)
        if (unwritable(i)) return true;
    for (const auto& e : v.entries)
        if (!e.first.untagged().is_scalar() || unwritable(e.first) || unwritable(e.second)) return true;
    return false;
}

void check_document(std::string_view text) {
    auto parsed = yaml::parse_document(text);
    if (!parsed || !*parsed) return;
    const yaml::Value& value = **parsed;
    (void)yaml::debug_string(value);
    (void)yaml::describe(value);
    if (unwritable(value)) return;
    auto written = yaml::emit(value);
    if (!written) return;  // the writer may refuse what it cannot write; that is an error value, not a fault
    auto again = yaml::parse_document(*written);
    FUZZ_CHECK(again.has_value(), "the written document does not read back: {}\n--- written:\n{}",
               again ? std::string() : again.error(), *written);
    FUZZ_CHECK(again->has_value(), "the written document reads back empty\n--- written:\n{}", *written);
    FUZZ_CHECK(same(value, **again), "the written document reads back as another value:\n{}\n{}\n--- written:\n{}",
               yaml::debug_string(value), yaml::debug_string(**again), *written);
}

void check_configuration(std::string_view text) {
    auto config = types::config_from_yaml(text);
    if (!config) return;
    (void)types::debug_string(*config);
    auto written = types::config_to_yaml(*config);
    FUZZ_CHECK(written.has_value(), "a configuration read from YAML cannot be written: {}",
               written ? std::string() : written.error());
    auto again = types::config_from_yaml(*written);
    FUZZ_CHECK(again.has_value(), "the written configuration does not read back: {}\n--- written:\n{}",
               again ? std::string() : again.error(), *written);
    FUZZ_CHECK(*again == *config, "the written configuration reads back different:\n{}\n{}\n--- written:\n{}",
               types::debug_string(*config), types::debug_string(*again), *written);
    auto rewritten = types::config_to_yaml(*again);
    FUZZ_CHECK(rewritten && *rewritten == *written, "writing the same configuration twice differs:\n{}\n---\n{}",
               *written, rewritten ? *rewritten : rewritten.error());
}

void check_entries(std::string_view text) {
    auto entries = yaml::read_entries(text, "cards");
    if (!entries) return;
    FUZZ_CHECK(entries->root.is_mapping(), "entries read into {}", yaml::debug_string(entries->root));
    FUZZ_CHECK(entries->left_out.size() <= std::min(entries->left_out_count, yaml::MAX_LEFT_OUT_TEXTS),
               "{} reasons for {} entries left out", entries->left_out.size(), entries->left_out_count);
    // The top level and the mapping under "cards" each keep at most MAX_NODES.
    const auto kept = yaml::extent(entries->root).nodes;
    FUZZ_CHECK(kept <= 2 * yaml::MAX_NODES + 1, "the entries kept hold {} nodes", kept);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vqt::fuzz::text(data, size);
    const auto bad = yaml::text_error(text);
    if (bad) {
        auto parsed = yaml::parse_document(text);
        FUZZ_CHECK(!parsed, "a text with a forbidden character parsed ({})", *bad);
        if (!vqt::config::store::utf8_error(text)) {
            const std::string cleaned = yaml::drop_non_yaml_characters(text);
            const auto still = yaml::text_error(cleaned);
            FUZZ_CHECK(!still, "the text without its forbidden characters is still refused: {}", *still);
            check_document(cleaned);
            check_configuration(cleaned);
            check_entries(cleaned);
        }
        return 0;
    }
    check_document(text);
    check_configuration(text);
    check_entries(text);
    return 0;
}
