#pragma once
// Why a JSON text does not parse, in the JSON reader's own words, learnt
// without an exception (the reader hands its error to a handler instead of
// throwing it). Pure; thread-safe.

#include <string>
#include <string_view>

namespace vqt::json_error {

// The reader's message for `text`, or an empty text when it parses.
std::string reader_message(std::string_view text);

}  // namespace vqt::json_error
