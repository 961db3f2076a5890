#pragma once

#include <string>
#include <vector>

namespace levrano::cli {

/// Why each file of a run may not write its outputs: one reason per file, empty when it may.
/// `outputs[i]` are the names file i would write (none when they cannot be known: that file
/// fails by itself). The files claim their names in order, so the outcome does not depend on
/// how many jobs run at once: a name an earlier file claimed ("output 'NAME' is also the output
/// of 'FIRST'") or an output that is one of the run's inputs ("output 'NAME' is the input
/// 'INPUT'") makes the file fail before it writes anything. Names are the same when their
/// folders are the same folder (device and inode) and their file names are equal, or when they
/// are the same existing file.
std::vector<std::string> OutputConflicts(const std::vector<std::string>& inputs,
                                         const std::vector<std::vector<std::string>>& outputs);

}  // namespace levrano::cli
