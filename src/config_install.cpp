#include "config_install.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>  // renameat
#include <cstdlib>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.hpp"
#include "system_call.hpp"
#include "text.hpp"

namespace reset_config {

namespace {

// The new content is written beside the file it replaces, under the file's
// name with this ending, and renamed over it once it is on storage.
constexpr std::string_view kNewFileSuffix = ".new";
// What stands at the new file's name and is not the tool's own is moved
// aside under that name, this, and its inode number.
constexpr std::string_view kAsideInfix = ".aside-";

// The new content: the first size bytes of an open file.
struct Source {
  int file;
  off_t size;
};

// The file to replace, split into its folder and its name in that folder, and
// the name of the new file written beside it.
// The texts are not cleared first: only what ResolveTarget wrote is read.
struct Target {  // NOLINT(cppcoreguidelines-pro-type-member-init): see above
  std::array<char, PATH_MAX> path;
  std::array<char, NAME_MAX + 1> new_name;
  const char* folder = nullptr;
  const char* name = nullptr;
};

// realpath, tried again while a signal interrupts it.
char* ResolvedPath(const char* path, char* resolved) {
  char* result = nullptr;
  for (int tried = 0; tried < 100; ++tried) {
    result = realpath(path, resolved);
    if (result != nullptr || errno != EINTR) {
      break;
    }
  }
  return result;
}

// A link is followed to the file it leads to, so that the link itself stays
// where the device's layout put it. A missing file is installed at
// path as it stands.
StepResult ResolveTarget(const char* path, Target& target) {
  constexpr std::string_view kStep = "resolving the path";
  if (ResolvedPath(path, target.path.data()) == nullptr &&
      (errno != ENOENT || !CopyText(target.path, std::string_view{path}))) {
    return errno == ENOENT ? StepResult{kStep, ENAMETOOLONG} : FailedAt(kStep);
  }
  const std::string_view resolved = target.path.data();
  const std::size_t slash = resolved.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == resolved.size()) {
    return {kStep, EINVAL};
  }
  std::string_view name = resolved;
  name.remove_prefix(slash + 1);
  // The new file's name must never come out as the stored file's own: the
  // install would then write into the stored file after all.
  if (!CopyText(target.new_name, name) ||
      !CopyText(std::span{target.new_name}.subspan(name.size()), kNewFileSuffix)) {
    return {kStep, ENAMETOOLONG};
  }
  target.name = &target.path[slash + 1];
  target.folder = "/";
  if (slash > 0) {
    target.path[slash] = '\0';
    target.folder = target.path.data();
  }
  return kStepDone;
}

// Copies the first `size` bytes of source, read by their place in the file:
// a source shorter than that (cut short by someone else) fails the copy.
StepResult CopyContent(int source, off_t size, int destination) {
  constexpr std::string_view kStep = "copying";
  std::array<char, 512> block;  // NOLINT(*-member-init): only what was read is written
  for (off_t done = 0; done < size;) {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(size - done, block.size()));
    const ssize_t got = Retried([&] { return pread(source, block.data(), wanted, done); });
    if (got <= 0) {
      return got == 0 ? StepResult{kStep, kCutShort} : FailedAt(kStep);
    }
    if (!WriteText(destination, {block.data(), static_cast<std::size_t>(got)})) {
      return FailedAt(kStep);
    }
    done += got;
  }
  return kStepDone;
}

// The owner first: changing it can clear the set-user and set-group bits.
bool KeepOwnerAndMode(int file, const struct stat* old) {
  if (old == nullptr) {
    return Retried([&] { return fchmod(file, S_IRUSR | S_IWUSR); }) == 0;
  }
  return Retried([&] { return fchown(file, old->st_uid, old->st_gid); }) == 0 &&
         Retried([&] { return fchmod(file, old->st_mode & 07777); }) == 0;
}

// Fills the new file and makes sure it is on storage before anything points
// to it: the rename must never publish a file whose data is still in memory.
StepResult FillNewFile(int file, const Source& source, const struct stat* old) {
  if (!KeepOwnerAndMode(file, old)) {
    return FailedAt("setting its owner and mode");
  }
  if (const StepResult copied = CopyContent(source.file, source.size, file); !copied.done()) {
    return copied;
  }
  if (Retried([&] { return fsync(file); }) != 0) {
    return FailedAt("flushing the new file");
  }
  return kStepDone;
}

// A new file that failed holds the password: it goes. Where the folder lets
// files be made but not removed (an append-only folder), it is emptied
// instead, so that the password stays in the stored file alone.
void DiscardNewFile(int folder, const Target& target, int file) {
  if (Retried([&] { return unlinkat(folder, target.new_name.data(), 0); }) != 0) {
    Retried([&] { return ftruncate(file, 0); });
    Retried([&] { return fsync(file); });
  }
}

// Something the tool did not leave at the new file's name is moved out of
// the way, under that name with ".aside-" and its inode number in
// hexadecimal (which no other file of the folder has), never over anything
// already there.
StepResult MoveAside(int folder, const Target& target, ino_t inode) {
  constexpr std::string_view kStep = "moving aside what stands at the new file's name";
  std::array<char, NAME_MAX + 1> aside;  // NOLINT(*-member-init): written by CopyText
  const std::string_view name = target.new_name.data();
  const std::span rest = std::span{aside}.subspan(name.size());
  if (!CopyText(aside, name) || !CopyText(rest, kAsideInfix) ||
      !CopyHex(rest.subspan(kAsideInfix.size()), inode)) {
    return {kStep, ENAMETOOLONG};
  }
  struct stat there;  // NOLINT(*-member-init): filled by fstatat
  if (Retried([&] { return fstatat(folder, aside.data(), &there, AT_SYMLINK_NOFOLLOW); }) == 0) {
    return {kStep, EEXIST};
  }
  if (errno != ENOENT || Retried([&] {
                           return renameat(folder, target.new_name.data(), folder, aside.data());
                         }) != 0) {
    return FailedAt(kStep);
  }
  return kStepDone;
}

// Makes the new file's name free. A regular file there is the tool's own
// when it has no other name (left by a cut during an earlier install) or
// when its other name is the stored file's (a cut in the middle of the
// rename, which on JFFS2 can leave both names): it is removed. Anything else
// (a folder, a link, a FIFO, a file with other names) is not the tool's to
// destroy, and is moved aside: otherwise the install would fail at every
// run, and the device reset at every boot.
StepResult FreeNewName(int folder, const Target& target, const struct stat* old) {
  constexpr std::string_view kStep = "removing an earlier new file";
  struct stat there;  // NOLINT(*-member-init): filled by fstatat
  if (Retried([&] {
        return fstatat(folder, target.new_name.data(), &there, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return errno == ENOENT ? kStepDone : FailedAt(kStep);
  }
  const bool stored_file =
      old != nullptr && there.st_ino == old->st_ino && there.st_dev == old->st_dev;
  if (S_ISREG(there.st_mode) && (there.st_nlink == 1 || stored_file)) {
    return Retried([&] { return unlinkat(folder, target.new_name.data(), 0); }) == 0
               ? kStepDone
               : FailedAt(kStep);
  }
  return MoveAside(folder, target, there.st_ino);
}

// What stands at the stored file's name: a regular file (old filled in), or
// nothing (has_old false).
StepResult LookAtStoredFile(int folder, const Target& target, struct stat& old, bool& has_old) {
  constexpr std::string_view kStep = "looking at the stored file";
  has_old = Retried([&] { return fstatat(folder, target.name, &old, AT_SYMLINK_NOFOLLOW); }) == 0;
  if (!has_old) {
    return errno == ENOENT ? kStepDone : FailedAt(kStep);
  }
  return S_ISREG(old.st_mode) ? kStepDone : StepResult{kStep, kNotARegularFile};
}

// Writes the new file beside the stored one and renames it over it.
StepResult WriteAndRename(int folder, const Target& target, const Source& source,
                          const struct stat* old) {
  // Created exclusively, so never through a link planted under the new name.
  const int file = Retried([&] {
    // NOLINTNEXTLINE(*-vararg): the mode is open's one optional argument
    return openat(folder, target.new_name.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
  });
  if (file < 0) {
    return FailedAt("creating the new file");
  }
  StepResult result = FillNewFile(file, source, old);
  if (result.done() &&
      Retried([&] { return renameat(folder, target.new_name.data(), folder, target.name); }) != 0) {
    result = FailedAt("renaming");
  }
  if (!result.done()) {
    DiscardNewFile(folder, target, file);
  }
  if (!CloseFile(file) && result.done()) {
    result = FailedAt("closing the new file");
  }
  return result;
}

StepResult InstallInFolder(int folder, const Target& target, const Source& source) {
  struct stat old;  // NOLINT(*-member-init): filled by fstatat
  bool has_old = false;
  StepResult result = LookAtStoredFile(folder, target, old, has_old);
  const struct stat* kept = has_old ? &old : nullptr;
  if (result.done()) {
    result = FreeNewName(folder, target, kept);
  }
  if (result.done()) {
    result = WriteAndRename(folder, target, source, kept);
  }
  // Until the folder is on storage, a cut can still bring back the old name.
  if (result.done() && Retried([&] { return fsync(folder); }) != 0) {
    result = FailedAt("flushing the folder");
  }
  return result;
}

}  // namespace

StepResult InstallConfig(int source, off_t size, const char* target_path) {
  Target target;
  if (const StepResult resolved = ResolveTarget(target_path, target); !resolved.done()) {
    return resolved;
  }
  const int folder = Retried([&] {
    return open(target.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // NOLINT(*-vararg): no mode
  });
  if (folder < 0) {
    return FailedAt("opening the folder");
  }
  const StepResult installed = InstallInFolder(folder, target, Source{source, size});
  CloseFile(folder);
  return installed;
}

}  // namespace reset_config
