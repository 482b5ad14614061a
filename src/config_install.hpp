// Installing a new stored configuration so that a power cut at any moment
// leaves the old content or the new one on flash, never an empty or partial file.
#pragma once

namespace reset_config {

// Replaces the file at target with a copy of the file at source: the copy is
// made in target's folder, flushed to storage, renamed over target, and the
// folder flushed. Target keeps its mode and owner (0600 and ours when it is
// new); a symbolic link at target stays, and the file it leads to is replaced.
// Returns false when any step failed: target is then as it was, and no new
// file is left beside it (but for a failed flush of the folder after the
// rename, when the new content is in place and may not be on storage yet).
// A target that is not a regular file (a folder, a dangling link) is never
// replaced.
bool InstallConfig(const char* source, const char* target);

}  // namespace reset_config
