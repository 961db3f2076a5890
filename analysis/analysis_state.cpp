/*
 * Restores the analysis state by assigning a newly built one.
 */
#include "analysis/analysis_state.h"

namespace levrano::analysis {

void ResetToStartValues(AnalysisState& state) {
    state = AnalysisState{};
}

}  // namespace levrano::analysis
