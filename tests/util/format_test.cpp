/*
 * Pins rounding and number-to-text conversion, with the decimal mark passed in by the caller.
 */
#include "util/format.h"

#include <gtest/gtest.h>

namespace levrano::util {
namespace {

TEST(Format, RoundsTiesToEven) {
    EXPECT_EQ(RoundHalfEven(0.5), 0.0);
    EXPECT_EQ(RoundHalfEven(1.5), 2.0);
    EXPECT_EQ(RoundHalfEven(2.5), 2.0);
    EXPECT_EQ(RoundHalfEven(-2.5), -2.0);
    // Just above the tie the nearest integer wins, even though it is odd.
    EXPECT_EQ(RoundHalfEven(2.500001), 3.0);
    EXPECT_EQ(RoundHalfEvenF(12.5F), 12.0F);
}

TEST(Format, ShortestFormWithTheDecimalMark) {
    struct Row {
        double value;
        const char* dot;
        const char* comma;
    };
    // The quotient 602.0 / 100 must print as 6.02 without trailing digits from the division, and
    // negative zero drops its sign.
    for (const Row& row : {Row{100, "100", "100"}, Row{1.2, "1.2", "1,2"}, Row{0.8, "0.8", "0,8"},
                           Row{602.0 / 100, "6.02", "6,02"}, Row{0, "0", "0"}, Row{-0.0, "0", "0"},
                           Row{2.2, "2.2", "2,2"}, Row{65536, "65536", "65536"}}) {
        SCOPED_TRACE(row.dot);
        EXPECT_EQ(FormatShortest(row.value, "."), row.dot);
        EXPECT_EQ(FormatShortest(row.value, ","), row.comma);
    }
}

TEST(Format, FifteenSignificantDigits) {
    EXPECT_EQ(FormatSignificant15(255, "."), "255");
    // The zero before the mark is not significant, so fifteen threes follow it.
    EXPECT_EQ(FormatSignificant15(1.0 / 3, "."), "0.333333333333333");
    EXPECT_EQ(FormatSignificant15(0.5, ","), "0,5");
}

}  // namespace
}  // namespace levrano::util
