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
// the name of the new file written beside it. split_path holds the resolved
// path, cut at its last slash (unless that is the root), and folder and name
// point into it.
// The texts are not cleared first: only what ResolveTarget wrote is read.
struct Target {  // NOLINT(cppcoreguidelines-pro-type-member-init): see above
  std::array<char, PATH_MAX> split_path;
  std::array<char, NAME_MAX + 1> new_name;
  const char* folder = nullptr;
  const char* name = nullptr;
};

// A link is followed to the file it leads to, so that the link itself stays
// where the device's layout put it. A missing file is installed at
// path as it stands.
bool ResolveTarget(const char* path, Target& target, Failure& failure) {
  constexpr std::string_view kStep = "resolving the path";
  if (Retried([&] { return realpath(path, target.split_path.data()) != nullptr ? 0 : -1; }) != 0 &&
      (errno != ENOENT || !CopyText(target.split_path, std::string_view{path}))) {
    return errno == ENOENT ? Fail(failure, kStep, ENAMETOOLONG) : FailWithErrno(failure, kStep);
  }
  const std::string_view resolved = target.split_path.data();
  const std::size_t slash = resolved.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == resolved.size()) {
    return Fail(failure, kStep, EINVAL);
  }
  std::string_view name = resolved;
  name.remove_prefix(slash + 1);
  // The new file's name must never come out as the stored file's own: the
  // install would then write into the stored file after all.
  if (!CopyText(target.new_name, name) ||
      !CopyText(std::span{target.new_name}.subspan(name.size()), kNewFileSuffix)) {
    return Fail(failure, kStep, ENAMETOOLONG);
  }
  target.name = &target.split_path[slash + 1];
  target.folder = "/";
  if (slash > 0) {
    target.split_path[slash] = '\0';
    target.folder = target.split_path.data();
  }
  return true;
}

// Copies the first `size` bytes of source, read by their place in the file:
// a source shorter than that (cut short by someone else) fails the copy.
bool CopyContent(int source, off_t size, int destination, Failure& failure) {
  constexpr std::string_view kStep = "copying";
  std::array<char, 512> block;  // NOLINT(*-member-init): only what was read is written
  for (off_t done = 0; done < size;) {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(size - done, block.size()));
    const ssize_t got = Retried([&] { return pread(source, block.data(), wanted, done); });
    if (got == 0) {
      return Fail(failure, kStep, kCutShort);
    }
    if (got < 0 || !WriteText(destination, {block.data(), static_cast<std::size_t>(got)})) {
      return FailWithErrno(failure, kStep);
    }
    done += got;
  }
  return true;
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
bool FillNewFile(int file, const Source& source, const struct stat* old, Failure& failure) {
  if (!KeepOwnerAndMode(file, old)) {
    return FailWithErrno(failure, "setting its owner and mode");
  }
  if (!CopyContent(source.file, source.size, file, failure)) {
    return false;
  }
  return Retried([&] { return fsync(file); }) == 0 ||
         FailWithErrno(failure, "flushing the new file");
}

// Whether name in folder is the open file, and how many names that file has.
bool NameHolds(int folder, const char* name, int file, nlink_t& names) {
  struct stat opened;  // NOLINT(*-member-init): filled by fstat
  struct stat there;   // NOLINT(*-member-init): filled by fstatat
  if (Retried([&] { return fstat(file, &opened); }) != 0 ||
      Retried([&] { return fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return false;
  }
  names = opened.st_nlink;
  return there.st_ino == opened.st_ino && there.st_dev == opened.st_dev;
}

// A new file that failed holds the password: it goes. Where the folder lets
// files be made but not removed (an append-only folder), it is emptied
// instead, so that the password stays in the stored file alone. A call that
// reports a failure may have done its work all the same (on a network or
// FUSE file system): the file is emptied only once it is proven to be the
// new name's alone, never where it may be the stored file by now.
void DiscardNewFile(int folder, const Target& target, int file) {
  if (Retried([&] { return unlinkat(folder, target.new_name.data(), 0); }) == 0) {
    return;
  }
  nlink_t names = 0;
  if (NameHolds(folder, target.new_name.data(), file, names) && names == 1) {
    Retried([&] { return ftruncate(file, 0); });
    Retried([&] { return fsync(file); });
  }
}

// A rename that reports a failure may have happened all the same: where the
// stored name holds the new file, it did, and the install goes on from there.
bool RenameOverStored(int folder, const Target& target, int file, Failure& failure) {
  if (Retried([&] { return renameat(folder, target.new_name.data(), folder, target.name); }) == 0) {
    return true;
  }
  const int error = errno;
  nlink_t names = 0;
  return NameHolds(folder, target.name, file, names) || Fail(failure, "renaming", error);
}

// Something the tool did not leave at the new file's name is moved out of
// the way, under that name with ".aside-" and its inode number in
// hexadecimal (which no other file of the folder has), never over anything
// already there.
bool MoveAside(int folder, const Target& target, ino_t inode, Failure& failure) {
  constexpr std::string_view kStep = "moving aside what stands at the new name";
  std::array<char, NAME_MAX + 1> aside;  // NOLINT(*-member-init): written by CopyText
  const std::string_view name = target.new_name.data();
  const std::span rest = std::span{aside}.subspan(name.size());
  if (!CopyText(aside, name) || !CopyText(rest, kAsideInfix) ||
      !CopyHex(rest.subspan(kAsideInfix.size()), inode)) {
    return Fail(failure, kStep, ENAMETOOLONG);
  }
  struct stat there;  // NOLINT(*-member-init): filled by fstatat
  if (Retried([&] { return fstatat(folder, aside.data(), &there, AT_SYMLINK_NOFOLLOW); }) == 0) {
    return Fail(failure, kStep, EEXIST);
  }
  return (errno == ENOENT &&
          Retried([&] { return renameat(folder, target.new_name.data(), folder, aside.data()); }) ==
              0) ||
         FailWithErrno(failure, kStep);
}

// Makes the new file's name free. A regular file there is the tool's own
// when it has no other name (left by a cut during an earlier install) or
// when its other name is the stored file's (a cut in the middle of the
// rename, which on JFFS2 can leave both names): it is removed. Anything else
// (a folder, a link, a FIFO, a file with other names) is not the tool's to
// destroy, and is moved aside: otherwise the install would fail at every
// run, and the device reset at every boot.
bool FreeNewName(int folder, const Target& target, const struct stat* old, Failure& failure) {
  constexpr std::string_view kStep = "removing an earlier new file";
  struct stat there;  // NOLINT(*-member-init): filled by fstatat
  if (Retried([&] {
        return fstatat(folder, target.new_name.data(), &there, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return errno == ENOENT || FailWithErrno(failure, kStep);
  }
  const bool stored_file =
      old != nullptr && there.st_ino == old->st_ino && there.st_dev == old->st_dev;
  if (S_ISREG(there.st_mode) && (there.st_nlink == 1 || stored_file)) {
    return Retried([&] { return unlinkat(folder, target.new_name.data(), 0); }) == 0 ||
           FailWithErrno(failure, kStep);
  }
  return MoveAside(folder, target, there.st_ino, failure);
}

// What stands at the stored file's name: a regular file (old filled in, and
// has_old set), or nothing.
bool LookAtStoredFile(int folder, const Target& target, struct stat& old, bool& has_old,
                      Failure& failure) {
  constexpr std::string_view kStep = "looking at the stored file";
  has_old = Retried([&] { return fstatat(folder, target.name, &old, AT_SYMLINK_NOFOLLOW); }) == 0;
  if (!has_old) {
    return errno == ENOENT || FailWithErrno(failure, kStep);
  }
  return S_ISREG(old.st_mode) || Fail(failure, kStep, kNotARegularFile);
}

// Writes the new file beside the stored one and renames it over it.
bool WriteAndRename(int folder, const Target& target, const Source& source, const struct stat* old,
                    Failure& failure) {
  // Created exclusively, so never through a link planted under the new name.
  const int file = Retried([&] {
    // NOLINTNEXTLINE(*-vararg): the mode is open's one optional argument
    return openat(folder, target.new_name.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
  });
  if (file < 0) {
    return FailWithErrno(failure, "creating the new file");
  }
  bool done =
      FillNewFile(file, source, old, failure) && RenameOverStored(folder, target, file, failure);
  if (!done) {
    DiscardNewFile(folder, target, file);
  }
  if (!CloseFile(file) && done) {
    done = FailWithErrno(failure, "closing the new file");
  }
  return done;
}

bool InstallInFolder(int folder, const Target& target, const Source& source, Failure& failure) {
  struct stat old;  // NOLINT(*-member-init): filled by fstatat
  bool has_old = false;
  if (!LookAtStoredFile(folder, target, old, has_old, failure)) {
    return false;
  }
  const struct stat* kept = has_old ? &old : nullptr;
  // Until the folder is on storage, a cut can still bring back the old name.
  // The new file's flush and the folder's put the whole install on storage
  // (JFFS2 writes its write buffer out, UBIFS every journal head that holds
  // either inode), before anything that comes after it: the card's script
  // is removed only then.
  return FreeNewName(folder, target, kept, failure) &&
         WriteAndRename(folder, target, source, kept, failure) &&
         (Retried([&] { return fsync(folder); }) == 0 ||
          FailWithErrno(failure, "flushing the folder"));
}

}  // namespace

bool InstallConfig(int source, off_t size, const char* target_path, Failure& failure) {
  Target target;
  if (!ResolveTarget(target_path, target, failure)) {
    return false;
  }
  const int folder = Retried([&] {
    return open(target.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // NOLINT(*-vararg): no mode
  });
  if (folder < 0) {
    return FailWithErrno(failure, "opening the folder");
  }
  const bool installed = InstallInFolder(folder, target, Source{source, size}, failure);
  CloseFile(folder);
  return installed;
}

}  // namespace reset_config
