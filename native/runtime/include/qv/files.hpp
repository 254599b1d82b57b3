// Replacing a file whole: the one way the package writes a file that a reader
// may open at any moment or that a killed process must not leave cut short
// (an upload saved by a page, a downloaded or copied checkpoint, a page source
// edited by the `page` command). See src/files.cpp for how. Closing a file
// while a failure is on its way out is here too.
#pragma once

#include <qv/qv.hpp>

#include <functional>

namespace qv {

// Write the file at `path` as open(path, "wb") would, but whole or not at
// all: `write(file)` fills `file`, an open binary file, and the new content
// takes the file's place in one step once it is on disk.
// - A symbolic link is written through (its target gets the content).
// - An existing file keeps its owner (as far as the user may give it) and its
//   permission bits; a new one gets what open() gives (0666 less the umask).
//   A file that open() would refuse to write is refused the same way.
// - A target that is no regular file (a device, a pipe) has no content to
//   keep: it is opened and written in place, as open() would.
// - The content is written into a file that no other user may open more
//   widely than the target (or than open() would make a new one) from its
//   creation: unnamed where the file system allows it, then linked in as
//   "<target>.<32 hex digits>.partial" beside the target (a shorter start of
//   the target's name where the whole one leaves no room; one such name per
//   target), which is locked and renamed over the target; the folder is
//   then synced, so that the new name outlives a power loss. On any failure
//   the target is left as it was and nothing of the write stays; what a
//   killed writer left under the partial name is removed by the next write
//   of that target, which waits for one still running. The folder is never
//   listed. QUORVEL_NAMED_PARTIALS=1 in the environment makes the file under
//   its partial name from the start, as where unnamed files are not to be
//   had.
void write_whole(handle path, const std::function<void(handle file)> &write);

// o.close() while another error is on its way: an error of the close itself
// is dropped so that the first one reaches the caller.
void close_quietly(handle o);

}  // namespace qv
