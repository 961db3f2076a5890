#pragma once

#include <initializer_list>
#include <iostream>
#include <optional>
#include <string_view>

namespace levrano::tools {

/// The first check of the small programs in tools/, bench/tools/ and tests/fuzz/, which take
/// their operands by position: --help and -h print `usage` on standard output (exit status 0);
/// any other argument that begins with "-" and is not one of `valueOptions` (each followed by
/// its value) is refused with the usage on standard error (exit status 2), so that a mistyped
/// option never becomes the name of a file the program writes. Gives the exit status, or
/// nothing when the program goes on.
[[nodiscard]] inline std::optional<int> CheckArguments(
    int argc, char** argv, std::string_view usage,
    std::initializer_list<std::string_view> valueOptions = {}) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << usage;
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        bool known = false;
        for (const std::string_view option : valueOptions) {
            known = known || argument == option;
        }
        if (known) {
            ++i;
        } else if (argument.starts_with('-')) {
            std::cerr << "unknown option: " << argument << '\n' << usage;
            return 2;
        }
    }
    return std::nullopt;
}

}  // namespace levrano::tools
