/*
 * Turns numbers into text with std::to_chars, which ignores the locale, and then tidies the result
 * in a fixed order. Trailing zeros go first, which can leave a bare "-0" for the next step to
 * mend. The decimal mark comes last, because the trimming looks for a '.'.
 */
#include "util/format.h"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale>

namespace levrano::util {
namespace {

std::string ReplaceDecimalPoint(std::string text, std::string_view decimalMark) {
    const std::size_t dot = text.find('.');
    if (dot != std::string::npos) {
        text.replace(dot, 1, decimalMark);
    }
    return text;
}

std::string TrimTrailingZeros(std::string text) {
    // Without this check the zeros of a whole number would go too, and 100 would become 1.
    if (text.find('.') == std::string::npos) {
        return text;
    }
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

std::string NegativeZeroAsZero(std::string text) {
    // Reached by tiny negative values as well: -1e-20 with 15 decimals is all zeros and trims to
    // "-0".
    if (text == "-0") {
        return "0";
    }
    return text;
}

}  // namespace

double RoundHalfEven(double value) {
    // nearbyint follows the current rounding mode, which is round-to-nearest-even unless a
    // caller changed it; nothing in this program does.
    return std::nearbyint(value);
}

float RoundHalfEvenF(float value) {
    return std::nearbyint(value);
}

std::string FormatInteger(std::int64_t value) {
    return std::to_string(value);
}

std::string FormatShortest(double value, std::string_view decimalMark) {
    // Room for the longest fixed form of a double, which has more than 300 digits.
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    std::string text(buffer.data(), result.ptr);
    return ReplaceDecimalPoint(NegativeZeroAsZero(TrimTrailingZeros(std::move(text))), decimalMark);
}

std::string FormatSignificant15(double value, std::string_view decimalMark) {
    std::array<char, 400> buffer{};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                std::chars_format::general, 15);
    std::string text(buffer.data(), result.ptr);
    // The general form turns to an exponent for very small or large values: 0.00001234 gives
    // 1.234e-05, so it is written again with 15 decimals and trimmed.
    if (text.find('e') != std::string::npos) {
        result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                               std::chars_format::fixed, 15);
        text.assign(buffer.data(), result.ptr);
    }
    return ReplaceDecimalPoint(NegativeZeroAsZero(TrimTrailingZeros(std::move(text))), decimalMark);
}

std::string DecimalMarkFromEnvironment() {
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(variable);
        // A variable that is set but empty counts as unset, and the next one is tried.
        if (value != nullptr && *value != '\0') {
            name = value;
            break;
        }
    }
    if (name == nullptr) {
        return ".";
    }
    try {
        const std::locale locale(name);
        std::string mark(1, std::use_facet<std::numpunct<char>>(locale).decimal_point());
        return mark;
    } catch (const std::runtime_error&) {
        return ".";  // a locale the system does not have: fall back to the C convention
    }
}

}  // namespace levrano::util
