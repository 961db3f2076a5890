#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace levrano::util {

/// Nearest integer, ties to even (2.5 -> 2, 3.5 -> 4), in double precision.
double RoundHalfEven(double value);
/// The same in single precision, for figures that are formed and rounded as floats.
float RoundHalfEvenF(float value);

/// Plain decimal digits, no grouping.
std::string FormatInteger(std::int64_t value);

/// Shortest decimal form that reads back as the same double, never with an exponent or trailing
/// zeros, with `decimalMark` in place of ".": 100, 1.2, 0.8, 6.02.
std::string FormatShortest(double value, std::string_view decimalMark);

/// Shortest form with at most 15 significant digits (for level spans and bounds).
std::string FormatSignificant15(double value, std::string_view decimalMark);

/// Decimal mark of the user's locale from LC_ALL, LC_NUMERIC or LANG (in that order of
/// precedence), as a command-line program reads it: "," for locales that write decimals with a
/// comma, "." otherwise (C and POSIX included).
std::string DecimalMarkFromEnvironment();

}  // namespace levrano::util
