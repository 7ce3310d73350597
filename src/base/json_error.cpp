/*
 * Runs the JSON reader over a text with a handler that discards the values and records only the
 * error. The handler lives for a single call, so calls share no state.
 */
#include "base/json_error.hpp"

#include <nlohmann/json.hpp>

namespace vqt::json_error {

namespace {

using nlohmann::json;

// Accepts every value and keeps the first error.
struct ErrorText final : nlohmann::json_sax<json> {
    // Stays empty unless parse_error runs, which is how success is told from failure.
    std::string what;
    // Returning true tells the reader to go on; false from a value callback would end the parse
    // without a message.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        what = ex.what();
        return false;
    }
};

}  // namespace

std::string reader_message(std::string_view text) {
    ErrorText sax;
    // The final true is strict mode: text left after the first value, as in "1 2", counts as an
    // error.
    json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
    return sax.what;
}

}  // namespace vqt::json_error
