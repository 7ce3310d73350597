#pragma once
// The error of the configuration store's file work: the system error when
// one exists (errno as a std::error_code) and the whole text to show or log.

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace vqt::config {

struct IoError {
    std::error_code code;  // empty for errors that did not come from the system ("other")
    std::string message;

    const std::string& text() const { return message; }
    bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }

    // A system error with the system's text: "Is a directory (os error 21)".
    static IoError from_errno(int err) {
        return IoError{std::error_code(err, std::generic_category()),
                       fmt::format("{} (os error {})", std::strerror(err), err)};
    }
    static IoError from_code(std::error_code ec) {
        if (ec.category() == std::generic_category() || ec.category() == std::system_category())
            return from_errno(ec.value());
        return IoError{ec, ec.message()};
    }
    // An error of kind "other" with `text`.
    static IoError other(std::string text) { return IoError{{}, std::move(text)}; }
};

}  // namespace vqt::config

template <>
struct fmt::formatter<vqt::config::IoError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const vqt::config::IoError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(std::string_view(e.message), ctx);
    }
};
