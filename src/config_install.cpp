#include "config_install.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.hpp"

namespace reset_config {

namespace {

// The new content is written beside the file it replaces, under the file's
// name with this ending, and renamed over it once it is on storage.
constexpr std::string_view kNewFileSuffix = ".new";

// The file to replace, split into its folder and its name in that folder, and
// the name of the new file written beside it.
// The texts are not cleared first: only what ResolveTarget wrote is read.
struct Target {  // NOLINT(cppcoreguidelines-pro-type-member-init): see above
  std::array<char, PATH_MAX> path;
  std::array<char, NAME_MAX + 1> new_name;
  const char* folder = nullptr;
  const char* name = nullptr;
};

// A link is followed to the file it leads to, so that the link itself stays
// where the device's layout put it. A missing file is installed at
// path as it stands.
bool ResolveTarget(const char* path, Target& target) {
  if (realpath(path, target.path.data()) == nullptr &&
      (errno != ENOENT || !CopyText(target.path, std::string_view{path}))) {
    return false;
  }
  const std::string_view resolved = target.path.data();
  const std::size_t slash = resolved.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == resolved.size()) {
    return false;
  }
  std::string_view name = resolved;
  name.remove_prefix(slash + 1);
  // The new file's name must never come out as the stored file's own: the
  // install would then write into the stored file after all.
  if (!CopyText(target.new_name, name) ||
      !CopyText(std::span{target.new_name}.subspan(name.size()), kNewFileSuffix)) {
    return false;
  }
  target.name = &target.path[slash + 1];
  target.folder = "/";
  if (slash > 0) {
    target.path[slash] = '\0';
    target.folder = target.path.data();
  }
  return true;
}

bool WriteAll(int file, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t written = write(file, data.data(), data.size());
    if (written <= 0) {
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

bool CopyContent(int source, int destination) {
  std::array<char, 512> block;  // NOLINT(*-member-init): only what was read is written
  for (;;) {
    const ssize_t got = read(source, block.data(), block.size());
    if (got <= 0) {
      return got == 0;
    }
    if (!WriteAll(destination, std::span{block}.first(static_cast<std::size_t>(got)))) {
      return false;
    }
  }
}

bool CopyFileContent(const char* source, int destination) {
  const int file = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);  // NOLINT(*-vararg): no mode
  if (file < 0) {
    return false;
  }
  const bool copied = CopyContent(file, destination);
  close(file);
  return copied;
}

// The owner first: changing it can clear the set-user and set-group bits.
bool KeepOwnerAndMode(int file, const struct stat* old) {
  if (old == nullptr) {
    return fchmod(file, S_IRUSR | S_IWUSR) == 0;
  }
  return fchown(file, old->st_uid, old->st_gid) == 0 && fchmod(file, old->st_mode & 07777) == 0;
}

// Writes the new file and makes sure it is on storage before anything points
// to it: the rename must never publish a file whose data is still in memory.
bool WriteNewFile(int folder, const Target& target, const char* source, const struct stat* old) {
  // Created exclusively, so never through a link planted under the new name.
  // NOLINTNEXTLINE(*-vararg): the mode is open's one optional argument
  const int file = openat(folder, target.new_name.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
  if (file < 0) {
    return false;
  }
  const bool written =
      KeepOwnerAndMode(file, old) && CopyFileContent(source, file) && fsync(file) == 0;
  return close(file) == 0 && written;
}

bool InstallInFolder(int folder, const Target& target, const char* source) {
  struct stat old;  // NOLINT(*-member-init): filled by fstatat
  const bool has_old = fstatat(folder, target.name, &old, AT_SYMLINK_NOFOLLOW) == 0;
  if ((!has_old && errno != ENOENT) || (has_old && !S_ISREG(old.st_mode))) {
    return false;
  }
  // A new file left by a cut during an earlier install.
  unlinkat(folder, target.new_name.data(), 0);
  if (!WriteNewFile(folder, target, source, has_old ? &old : nullptr) ||
      renameat(folder, target.new_name.data(), folder, target.name) != 0) {
    unlinkat(folder, target.new_name.data(), 0);
    return false;
  }
  // Until the folder is on storage, a cut can still bring back the old name.
  return fsync(folder) == 0;
}

}  // namespace

bool InstallConfig(const char* source, const char* target_path) {
  Target target;
  if (!ResolveTarget(target_path, target)) {
    return false;
  }
  const int folder = open(target.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // NOLINT(*-vararg)
  if (folder < 0) {
    return false;
  }
  const bool installed = InstallInFolder(folder, target, source);
  close(folder);
  return installed;
}

}  // namespace reset_config
