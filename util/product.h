#pragma once

#include <string_view>

namespace levrano {

inline constexpr std::string_view kProductName = "Levrano";
inline constexpr std::string_view kProductVersion = "1.2";
inline constexpr std::string_view kProductTitle = "Levrano v1.2";
/// The product's web address: link labels, the plot and zone-map watermark.
inline constexpr std::string_view kWebAddress = "www.levrano.example";
/// Page for donations (intro window).
inline constexpr std::string_view kDonationAddress = "www.levrano.example/donate";
/// Where users report failures (error box, intro window, footer).
inline constexpr std::string_view kSupportContact = "support@levrano.example";

}  // namespace levrano
