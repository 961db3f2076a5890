#include <ostream>

#include "cli/analysis_options.h"
#include "cli/commands.h"
#include "imaging/image_library.h"

namespace levrano::cli {

int RunInfo(const Args& args, Streams io) {
    std::vector<std::string> files;
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            io.Out << "usage: levrano-cli info FILE...\n"
                      "Prints FILE: WIDTHxHEIGHT, BITS-bit, FORMAT for each file.\n";
            return 0;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            io.Err << "levrano-cli: info: unknown option '" << arg << "'\n";
            return 2;
        }
        files.push_back(arg);
    }
    if (files.empty()) {
        io.Err << "usage: levrano-cli info FILE...\n";
        return 2;
    }
    int status = 0;
    for (const auto& file : files) {
        const imaging::LoadResult result = imaging::LoadBitmap(CorePath(file));
        if (result.Code != imaging::LoadCode::Ok) {
            io.Err << "levrano-cli: " << file << ": " << result.Message << '\n';
            status = 1;
            continue;
        }
        // Camera raw files go by their own format's short name ("CR2", "NEF" ...).
        const std::string format = result.Bitmap.CameraRaw
                                       ? result.Bitmap.CameraRaw->FormatName
                                       : std::string(imaging::FormatName(result.Format));
        io.Out << file << ": " << result.Bitmap.Width << 'x' << result.Bitmap.Height << ", "
               << result.Bitmap.BitsPerComponent << "-bit, " << format << '\n';
    }
    return status;
}

}  // namespace levrano::cli
