#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace levrano::cli {

/// Every command takes its arguments (after the command word) and its output and error streams,
/// and gives the exit status: 0 success, 1 a file failed, 2 a usage error.
struct Streams {
    std::ostream& Out;
    std::ostream& Err;
};

using Args = std::vector<std::string>;

int RunInfo(const Args& args, Streams io);
int RunReport(const Args& args, Streams io);
int RunHistogram(const Args& args, Streams io);
int RunPlot(const Args& args, Streams io);
int RunZones(const Args& args, Streams io);
int RunCompare(const Args& args, Streams io);
int RunNoise(const Args& args, Streams io);
int RunClipping(const Args& args, Streams io);
int RunSheet(const Args& args, Streams io);

}  // namespace levrano::cli
