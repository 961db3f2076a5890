/*
 * Flattens decoded images into plain sample lists, so that tests can compare them with expected
 * values whatever the sample type. The comparison works on the flattened form and turns a list
 * index back into a pixel position for its messages.
 */
#include "tests/support/decoded_samples.h"

#include <cstring>

#include <gtest/gtest.h>

namespace levrano::testing {

std::vector<std::uint16_t> SamplesOf(const imaging::DecodedImage& bitmap) {
    std::vector<std::uint16_t> values;
    values.reserve(bitmap.RowSamples() * static_cast<std::size_t>(bitmap.Height));
    for (std::int32_t y = 0; y < bitmap.Height; ++y) {
        if (bitmap.Type == imaging::SampleType::U16) {
            const auto row = bitmap.Row16(y);
            values.insert(values.end(), row.begin(), row.end());
        } else {
            // 8-bit samples are widened without scaling, so 255 stays 255.
            const auto row = bitmap.Row8(y);
            values.insert(values.end(), row.begin(), row.end());
        }
    }
    return values;
}

void ExpectSamples(const imaging::DecodedImage& bitmap,
                   const std::vector<std::uint16_t>& expected) {
    const std::vector<std::uint16_t> actual = SamplesOf(bitmap);
    ASSERT_EQ(actual.size(), expected.size()) << "sample count";
    const auto channels = static_cast<std::size_t>(bitmap.Channels);
    int reported = 0;
    for (std::size_t i = 0; i < actual.size() && reported < 5; ++i) {
        if (actual[i] != expected[i]) {
            // Turns the index back into a position: with width 4 and 3 channels, index 17 is pixel
            // 5, at (1, 1), channel 2.
            const std::size_t pixel = i / channels;
            ADD_FAILURE() << "pixel (" << pixel % static_cast<std::size_t>(bitmap.Width) << ", "
                          << pixel / static_cast<std::size_t>(bitmap.Width) << ") channel "
                          << i % channels << ": " << actual[i] << " instead of " << expected[i];
            ++reported;
        }
    }
}

imaging::DecodedImage CopyOf(const imaging::DecodedImage& bitmap) {
    imaging::DecodedImage copy =
        imaging::AllocateBitmap(bitmap.Width, bitmap.Height, bitmap.Channels, bitmap.Type);
    // AllocateBitmap is not given these three fields, so they are carried over by hand before the
    // pixels are copied.
    copy.BitsPerComponent = bitmap.BitsPerComponent;
    copy.ValueBits = bitmap.ValueBits;
    copy.ComponentBits = bitmap.ComponentBits;
    std::memcpy(copy.Data.get(), bitmap.Data.get(), bitmap.DataBytes());
    return copy;
}

}  // namespace levrano::testing
