#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>

namespace levrano::imaging {

/// One file to write: where it goes, what it is (for messages: "GIF file"), and what writes its
/// bytes to an open descriptor, throwing LevranoError when that fails.
struct OutputFile {
    std::string Path;
    std::string Kind = "file";
    std::function<void(int descriptor)> Write;
};

/// Called with a file's position just before its outcome is looked at.
using BeforeCheckFn = std::function<void(std::size_t index)>;

/// Writes every file or none of them. First every temporary is made beside its destination
/// (unnamed where the file system allows it, else a hidden, uniquely named file in the same
/// folder; an existing destination must be an ordinary file, so a pipe, a device or a folder is
/// never replaced; a destination that is a symbolic link stands for the file it points to, which
/// is what gets written, the link stays); then all files are written at once and each is flushed
/// to disk; then, in order, `beforeCheck(i)` is called and file i's outcome examined; only when
/// all succeeded are they given hidden names and renamed over their destinations, in order. On
/// a failure every temporary is removed, no destination is touched, and the failure of the
/// first failed file is thrown (LevranoError naming its path). While they have names the
/// temporaries are removed by the terminating signals (util/interrupt_cleanup.h); an unnamed
/// one vanishes with the process whatever ends it. Safe to call from several threads at once.
void WriteAllOrNothing(std::span<const OutputFile> files, const BeforeCheckFn& beforeCheck = {});

/// Writes the files of WriteAllOrNothingTogether: descriptors[i] is file i's temporary (-1 where it
/// could not be made, its failure already recorded); what goes wrong with file i is stored in
/// failures[i] (an exception thrown is every file's failure).
using WriteTogetherFn =
    std::function<void(std::span<const int> descriptors, std::span<std::exception_ptr> failures)>;

/// WriteAllOrNothing for files made together as they are written: one call of `writeAll` writes
/// them all, after every temporary that can be made is made; it is called even when some cannot
/// (so that the work it does, and reports, is the same either way). Then as WriteAllOrNothing: each
/// file is flushed, checked in order after `beforeCheck(i)`, and all are put in place or none.
/// The files' Write functions are not used.
void WriteAllOrNothingTogether(std::span<const OutputFile> files, const WriteTogetherFn& writeAll,
                               const BeforeCheckFn& beforeCheck = {});

/// Writes all of `bytes` to `descriptor`, going on after interrupted and short writes; 0 when
/// done, else the errno of the write that failed.
int WriteFully(int descriptor, std::span<const std::uint8_t> bytes);

}  // namespace levrano::imaging
