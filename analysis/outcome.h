#pragma once

#include <cstdint>

namespace levrano::analysis {

/// Whether a procedure with failure handling of its own finished or reported its failure.
enum class Outcome : std::uint8_t { Done, Failed };

}  // namespace levrano::analysis
