#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace levrano::imaging {

/// Bytes per block: each block has its own codes, so that they follow the data's statistics.
constexpr std::size_t kLiteralBlockBytes = std::size_t{1} << 17;

/// Appends to `out` the raw deflate of `data` with every byte a literal (no matches): blocks of
/// `blockBytes` coded with their own Huffman codes (at most 15 bits), or stored where that is
/// shorter. For filtered picture rows this compresses about as well as a fast match search, at a
/// small part of its time.
/// Not `final`: no block is marked last and the output ends on a byte boundary (closed by an
/// empty stored block where needed), so that more raw deflate may simply follow it; empty data
/// then appends nothing. `final`: the last block is marked last and the output padded to a byte.
void DeflateLiterals(std::span<const std::uint8_t> data, bool final, std::vector<std::uint8_t>& out,
                     std::size_t blockBytes = kLiteralBlockBytes);

}  // namespace levrano::imaging
