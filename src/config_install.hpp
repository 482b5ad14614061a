// Installing a new stored configuration so that a power cut at any moment
// leaves the old content or the new one on flash, never an empty or partial file.
#pragma once

#include <sys/types.h>

#include "failure.hpp"

namespace reset_config {

// Replaces the file at target with the first `size` bytes of the open file
// source (read by their place, whatever its offset): the copy is made in
// target's folder under target's name with ".new", flushed to storage,
// renamed over target, and the folder flushed. What stood at the ".new"
// name is removed when it is the tool's own (a regular file with no other
// name, left by a cut), and moved aside otherwise (FreeNewName). Target
// keeps its mode and owner (0600 and ours when it is new); a symbolic link
// at target stays, and the file it leads to is replaced.
// False when a step failed, a source shorter than size included, with the
// step and why in failure:
// target is then as it was, and the new file is removed (emptied where the
// folder lets nothing be removed, and only where it is proven to be the new
// name's alone), but for a failed close of the new file or flush of the
// folder after the rename, when the new content is in place and may not be
// on storage yet. A rename that reports a failure after it happened is no
// failure. A target that is not a regular file (a folder, a dangling link)
// is never replaced.
bool InstallConfig(int source, off_t size, const char* target, Failure& failure);

}  // namespace reset_config
