#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace levrano::util {

/// Number of worker threads for heavy loops: the machine's cores, at least 1, at most 16.
inline unsigned WorkerCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, 16u);
}

/// Splits [0, count) into at most `workers` contiguous chunks of at least `minChunk` items and
/// runs fn(begin, end, chunkIndex) for each, the first on the calling thread. Returns the number
/// of chunks used. The first exception thrown by any chunk is rethrown after all have joined.
template <class Fn>
unsigned ParallelChunks(std::size_t count, std::size_t minChunk, unsigned workers, Fn&& fn) {
    if (count == 0) {
        return 0;
    }
    minChunk = std::max<std::size_t>(minChunk, 1);
    const std::size_t maxChunks = std::max<std::size_t>(1, count / minChunk);
    const unsigned chunks = static_cast<unsigned>(std::min<std::size_t>(workers, maxChunks));
    if (chunks <= 1) {
        fn(std::size_t{0}, count, 0u);
        return 1;
    }
    std::vector<std::exception_ptr> errors(chunks);
    std::vector<std::thread> threads;
    threads.reserve(chunks - 1);
    auto run = [&](unsigned index) {
        const std::size_t begin = count * index / chunks;
        const std::size_t end = count * (index + 1) / chunks;
        try {
            fn(begin, end, index);
        } catch (...) {
            errors[index] = std::current_exception();
        }
    };
    for (unsigned i = 1; i < chunks; ++i) {
        threads.emplace_back(run, i);
    }
    run(0);
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& e : errors) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
    return chunks;
}

}  // namespace levrano::util
