#pragma once

#include <filesystem>
#include <string>

namespace levrano::testing {

/// Folder of the shared public sample files: $LEVRANO_SAMPLES, else ../shared/samples beside the
/// source tree. Empty when it does not exist (tests then skip).
std::filesystem::path SamplesFolder();

/// A fresh empty folder under the build tree for one test's files, private to the running test
/// and process (tests run in parallel).
std::filesystem::path ScratchFolder(const std::string& name);

}  // namespace levrano::testing
