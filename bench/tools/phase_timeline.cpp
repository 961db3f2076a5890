// Prints, for one file, the time at which each status text first appears while the file is
// loaded, analysed and (with --zones DIR) turned into zone maps in DIR: where a run spends its
// time, phase by phase, in one process. Progress texts that differ only in their percentage
// count as one phase.
//
// usage: phase_timeline FILE [--zones DIR]
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "analysis/analysis_state.h"
#include "analysis/histogram.h"
#include "analysis/host.h"
#include "analysis/image_loading.h"
#include "tools/tool_arguments.h"
#include "zones/zone_maps.h"

namespace {

using Clock = std::chrono::steady_clock;

class TimelineHost : public levrano::analysis::Host {
  public:
    void SetAction(std::string_view text) override {
        const std::string phase(text.substr(0, text.find('(')));
        if (phase == last_) {
            return;
        }
        Mark(phase);
        last_ = phase;
    }
    void ShowStats(std::string_view /*text*/, bool /*append*/) override {}
    void ShowMessage(std::string_view text) override {
        std::fprintf(stderr, "message: %.*s\n", static_cast<int>(text.size()), text.data());
    }
    void Beep() override {}
    void CopyToClipboard(const levrano::imaging::PictureView& /*picture*/) override {}
    [[nodiscard]] std::string DecimalMark() const override { return "."; }

    void Mark(std::string_view what) const {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
        std::printf("%8.1f ms  %.*s\n", ms, static_cast<int>(what.size()), what.data());
    }

  private:
    Clock::time_point start_ = Clock::now();
    std::string last_;
};

}  // namespace

int main(int argc, char** argv) {
    static constexpr std::string_view kUsage =
        "usage: phase_timeline FILE [--zones DIR]\n"
        "Prints when each status text first appears while FILE is loaded and analysed (and its\n"
        "zone maps written into DIR).\n";
    if (const auto exit = levrano::tools::CheckArguments(argc, argv, kUsage, {"--zones"})) {
        return *exit;
    }
    if (argc != 2 && !(argc == 4 && std::string_view(argv[2]) == "--zones")) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    TimelineHost host;
    levrano::analysis::AnalysisState state;
    if (levrano::analysis::DecodeImageFile(state, host, argv[1]) !=
            levrano::analysis::Outcome::Done ||
        levrano::analysis::ProcessLoadedImage(state, host) != levrano::analysis::Outcome::Done) {
        return 1;
    }
    host.Mark("(analysed)");
    if (argc == 4) {
        if (levrano::zones::CalculateEVZones(state, host, argv[1], true, true, argv[3],
                                             levrano::zones::ZoneMapFormat::Gif,
                                             nullptr) != levrano::analysis::Outcome::Done) {
            return 1;
        }
    }
    host.Mark("(end)");
    return 0;
}
