#include "config_install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "case_name.hpp"
#include "scratch_folder.hpp"
#include "signal_disposition.hpp"

namespace reset_config {
namespace {

using testing::CaseName;

// A scratch folder holding the new content ("source") and a place to install it.
// The install, its failure's step and reason left out.
bool Installs(int source, off_t size, const char* target) {
  Failure failure;
  return InstallConfig(source, size, target, failure);
}

class InstallConfigTest : public testing::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    Write("source", kNew);
    Write("config.vesk", kOld);
  }

  [[nodiscard]] std::string At(const std::string& name) const { return folder_ + "/" + name; }

  void Write(const std::string& name, std::string_view content) const {
    std::FILE* file = std::fopen(At(name).c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }

  [[nodiscard]] std::string Read(const std::string& name) const {
    std::string content;
    std::FILE* file = std::fopen(At(name).c_str(), "r");
    if (file == nullptr) {
      return "(missing)";
    }
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
      content.push_back(static_cast<char>(c));
    }
    std::fclose(file);
    return content;
  }

  // The names in the scratch folder (or one inside it), sorted, "source" left out.
  [[nodiscard]] std::vector<std::string> Names(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(At(sub))) {
      if (entry.path().filename() != "source") {
        names.push_back(entry.path().filename());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  [[nodiscard]] bool Install(const std::string& target) const {
    return InstallFrom(At("source"), At(target));
  }

  // The install from the file at source, open, all of it as the tool wrote
  // it, or the given size of it; false when it cannot be opened.
  static bool InstallFrom(const std::string& source, const std::string& target,
                          std::optional<off_t> size = std::nullopt) {
    const int file = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    const bool installed = file >= 0 && fstat(file, &status) == 0 &&
                           Installs(file, size.value_or(status.st_size), target.c_str());
    if (file >= 0) {
      close(file);
    }
    return installed;
  }

  static constexpr std::string_view kOld = "old content\n";
  static constexpr std::string_view kNew = "new content\nsecond line\n";
};

using NameList = std::vector<std::string>;

TEST_F(InstallConfigTest, StoredFile_ReplacedAndNothingLeftBeside) {
  EXPECT_TRUE(Install("config.vesk"));
  EXPECT_EQ(Read("config.vesk"), kNew);
  EXPECT_EQ(Names(), (NameList{"config.vesk"}));
}

TEST_F(InstallConfigTest, NoStoredFile_NewOneReadableByItsOwnerOnly) {
  unlink(At("config.vesk").c_str());
  const mode_t umask_before = umask(0);
  EXPECT_TRUE(Install("config.vesk"));
  umask(umask_before);
  struct stat status {};
  ASSERT_EQ(stat(At("config.vesk").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  EXPECT_EQ(Read("config.vesk"), kNew);
}

TEST_F(InstallConfigTest, LinkChain_FileAtItsEndReplacedLinksKept) {
  ASSERT_EQ(mkdir(At("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(rename(At("config.vesk").c_str(), At("elsewhere/stored").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere/stored", At("middle").c_str()), 0);
  ASSERT_EQ(symlink("middle", At("config.vesk").c_str()), 0);
  EXPECT_TRUE(Install("config.vesk"));
  EXPECT_EQ(Read("elsewhere/stored"), kNew);
  EXPECT_EQ(Names(), (NameList{"config.vesk", "elsewhere", "middle"}));
  EXPECT_EQ(Names("elsewhere"), (NameList{"stored"}));
}

// A link to nothing at the stored file's path is left as it is: the install
// does not create the file it names.
TEST_F(InstallConfigTest, DanglingLink_NotReplaced) {
  unlink(At("config.vesk").c_str());
  ASSERT_EQ(symlink("nowhere", At("config.vesk").c_str()), 0);
  EXPECT_FALSE(Install("config.vesk"));
  EXPECT_EQ(Names(), (NameList{"config.vesk"}));
}

// Each failure leaves the stored file as it was and nothing beside it.
TEST_F(InstallConfigTest, FailedSteps_StoredFileKept) {
  const std::string long_name(NAME_MAX - 2, 'n');
  Write(long_name, kOld);
  EXPECT_FALSE(Install(long_name)) << "no room for the new file's name";
  unlink(At(long_name).c_str());

  EXPECT_FALSE(Install("no-such-folder/config.vesk"));
  EXPECT_EQ(Read("config.vesk"), kOld);
  EXPECT_EQ(Names(), (NameList{"config.vesk"}));
}

// The install copies from the descriptor it is given, never from a name:
// the source replaced under its name meanwhile (by someone else, with
// another file or an empty one) changes nothing of what is installed.
TEST_F(InstallConfigTest, SourceReplacedUnderItsName_WhatWasWrittenInstalled) {
  const int source = open(At("source").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  Write("other", "");
  ASSERT_EQ(rename(At("other").c_str(), At("source").c_str()), 0);
  EXPECT_TRUE(Installs(source, static_cast<off_t>(kNew.size()), At("config.vesk").c_str()));
  close(source);
  EXPECT_EQ(Read("config.vesk"), kNew);
}

// The install takes exactly the bytes the tool wrote: a source cut short
// meanwhile fails it, with the stored file kept; bytes added after them are
// not taken.
TEST_F(InstallConfigTest, SourceChangedInPlace_WrittenBytesOrNothing) {
  const int source = open(At("source").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(source, 0);
  const auto size = static_cast<off_t>(kNew.size());
  ASSERT_EQ(ftruncate(source, size - 1), 0);
  EXPECT_FALSE(Installs(source, size, At("config.vesk").c_str())) << "a source cut short";
  EXPECT_EQ(Read("config.vesk"), kOld);
  EXPECT_EQ(Names(), (NameList{"config.vesk"}));

  Write("source", std::string{kNew} + "added by someone else\n");
  EXPECT_TRUE(Installs(source, size, At("config.vesk").c_str()));
  close(source);
  EXPECT_EQ(Read("config.vesk"), kNew);
}

struct StandingCase {
  const char* name;
  int (*make)(const char* path);  // what stands at the new file's name
  bool moved_aside;               // or removed, as the tool's own leftover
};

std::ostream& operator<<(std::ostream& os, const StandingCase& c) { return os << c.name; }

class InstallConfigStanding : public InstallConfigTest,
                              public ::testing::WithParamInterface<StandingCase> {};

std::string Hex(ino_t inode) {
  std::array<char, 20> text{};
  std::snprintf(text.data(), text.size(), "%llx", static_cast<unsigned long long>(inode));
  return text.data();
}

ino_t InodeAt(const std::string& path) {
  struct stat there {};
  return lstat(path.c_str(), &there) == 0 ? there.st_ino : 0;
}

// Whatever stands at the new file's name, the install goes on: a regular file
// there with no other name, or whose other name is the stored file's (a cut
// in the middle of the rename, as JFFS2 can leave it), is the tool's own,
// left by a cut, and goes;
// anything else is moved aside, itself (the same inode, a folder with all it
// holds), under that name, ".aside-" and its inode number in hexadecimal.
TEST_P(InstallConfigStanding, NewFileName_FreedForTheInstall) {
  const StandingCase& c = GetParam();
  Write("other", "someone's file\n");
  ASSERT_EQ(c.make(At("config.vesk.new").c_str()), 0);
  const ino_t inode = InodeAt(At("config.vesk.new"));
  const std::string aside = "config.vesk.new.aside-" + Hex(inode);
  EXPECT_TRUE(Install("config.vesk"));
  EXPECT_EQ(Read("config.vesk"), kNew);
  NameList expected{"config.vesk", "other"};
  if (c.moved_aside) {
    expected.push_back(aside);
    EXPECT_EQ(InodeAt(At(aside)), inode) << "not moved aside whole";
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);
  EXPECT_EQ(Read("other"), "someone's file\n");
}

// Each made beside a file "other" of someone's, in the scratch folder.
std::string Beside(const char* path, const char* name) {
  return std::filesystem::path{path}.replace_filename(name);
}

INSTANTIATE_TEST_SUITE_P(
    InstallConfig, InstallConfigStanding,
    ::testing::Values(
        StandingCase{"LeftoverFile",
                     [](const char* path) { return creat(path, 0444) < 0 ? -1 : 0; }, false},
        StandingCase{
            "StoredFileOfACutRename",
            [](const char* path) { return link(Beside(path, "config.vesk").c_str(), path); },
            false},
        StandingCase{"FileWithAnotherName",
                     [](const char* path) { return link(Beside(path, "other").c_str(), path); },
                     true},
        StandingCase{"Link", [](const char* path) { return symlink("other", path); }, true},
        StandingCase{"Fifo", [](const char* path) { return mkfifo(path, 0600); }, true},
        StandingCase{"EmptyFolder", [](const char* path) { return mkdir(path, 0700); }, true},
        StandingCase{"Folder",
                     [](const char* path) {
                       return mkdir(path, 0700) == 0
                                  ? mkdir((std::string{path} + "/inside").c_str(), 0700)
                                  : -1;
                     },
                     true}),
    CaseName());

// Something already at the name the install would move to is never replaced:
// the install fails, and both stay as they were.
TEST_F(InstallConfigTest, AsideNameTaken_FailsAndReplacesNothing) {
  ASSERT_EQ(mkdir(At("config.vesk.new").c_str(), 0700), 0);
  struct stat folder {};
  ASSERT_EQ(lstat(At("config.vesk.new").c_str(), &folder), 0);
  const std::string aside = "config.vesk.new.aside-" + Hex(folder.st_ino);
  Write(aside, "someone's file\n");
  EXPECT_FALSE(Install("config.vesk"));
  EXPECT_EQ(Read("config.vesk"), kOld);
  EXPECT_EQ(Read(aside), "someone's file\n");
  EXPECT_EQ(Names(), (NameList{"config.vesk", "config.vesk.new", aside}));
}

// A link at the new file's name would be moved aside by a rename that
// replaces whatever already has the aside name: that name is looked at
// first, and the install fails rather than replace it.
TEST_F(InstallConfigTest, AsideNameTakenByAFile_KeptWhenALinkWouldReplaceIt) {
  ASSERT_EQ(symlink("elsewhere", At("config.vesk.new").c_str()), 0);
  struct stat link {};
  ASSERT_EQ(lstat(At("config.vesk.new").c_str(), &link), 0);
  const std::string aside = "config.vesk.new.aside-" + Hex(link.st_ino);
  Write(aside, "someone's file\n");
  EXPECT_FALSE(Install("config.vesk"));
  EXPECT_EQ(Read(aside), "someone's file\n");
  EXPECT_EQ(Read("config.vesk"), kOld);
}

// A failed install says which step failed and why: what the tool's line
// gives after its message.
TEST_F(InstallConfigTest, FailedStep_RecordedWithItsReason) {
  const auto failure_of = [this](const std::string& target, off_t size) {
    const int source = open(At("source").c_str(), O_RDONLY | O_CLOEXEC);
    Failure failure{.step = "none", .error = 12345};
    EXPECT_FALSE(InstallConfig(source, size, At(target).c_str(), failure)) << target;
    close(source);
    return std::pair{std::string{failure.step}, failure.error};
  };
  const auto size = static_cast<off_t>(kNew.size());
  EXPECT_EQ(failure_of("config.vesk", size + 1), (std::pair{std::string{"copying"}, kCutShort}));
  EXPECT_EQ(failure_of("no-such-folder/config.vesk", size),
            (std::pair{std::string{"opening the folder"}, ENOENT}));
  ASSERT_EQ(mkdir(At("folder.vesk").c_str(), 0700), 0);
  EXPECT_EQ(failure_of("folder.vesk", size),
            (std::pair{std::string{"looking at the stored file"}, kNotARegularFile}));
}

// Files may not grow past `bytes` while it lives; a write that would is cut
// short there, and the next one fails (EFBIG), as on a flash that fills up
// in the middle of a write.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before_);
    const rlimit limit{.rlim_cur = bytes, .rlim_max = before_.rlim_max};
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &before_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  FileSizeLimit(FileSizeLimit&&) = delete;
  FileSizeLimit& operator=(FileSizeLimit&&) = delete;

  [[nodiscard]] bool set() const { return set_; }

 private:
  rlimit before_{};
  bool set_ = false;
  // Otherwise the kernel's signal for a write past the limit ends the test.
  testing::SignalDisposition xfsz_{SIGXFSZ, SIG_IGN};
};

// A write that takes only part of the data is no whole write: the install
// fails rather than put a cut file in place of the stored one.
TEST_F(InstallConfigTest, ShortWrite_FailsAndStoredFileKept) {
  bool installed = true;
  {
    const FileSizeLimit limit{kNew.size() / 2};
    ASSERT_TRUE(limit.set());
    installed = Install("config.vesk");
  }
  EXPECT_FALSE(installed);
  EXPECT_EQ(Read("config.vesk"), kOld);
  EXPECT_EQ(Names(), (NameList{"config.vesk"}));
}

// A source that opens but cannot be read is no empty source: the install
// fails rather than put an empty configuration in place of the stored one.
TEST_F(InstallConfigTest, SourceOpensButCannotBeRead_FailsAndStoredFileKept) {
  ASSERT_EQ(mkdir(At("folder").c_str(), 0700), 0);
  // A folder opens for reading, and reading it fails (EISDIR); so does
  // reading this process's memory at address 0, which nothing maps (EIO).
  for (const std::string& source : {At("folder"), std::string{"/proc/self/mem"}}) {
    EXPECT_FALSE(InstallFrom(source, At("config.vesk"), static_cast<off_t>(kNew.size())))
        << "installed although reading " << source << " failed";
    EXPECT_EQ(Read("config.vesk"), kOld) << source;
    EXPECT_EQ(Names(), (NameList{"config.vesk", "folder"})) << source;
  }
}

// The content is copied in blocks of 512 bytes: a source on either side of a
// block's end arrives whole, and an empty one stays empty.
TEST_F(InstallConfigTest, SourceAroundABlock_CopiedWhole) {
  for (const std::size_t size : {0UL, 511UL, 512UL, 513UL}) {
    std::string content(size, '\0');
    for (std::size_t at = 0; at < size; ++at) {
      content[at] = static_cast<char>('a' + at % 23);
    }
    Write("source", content);
    EXPECT_TRUE(Install("config.vesk")) << size << " bytes";
    const std::string installed = Read("config.vesk");
    EXPECT_EQ(installed.size(), size) << "bytes installed of " << size;
    EXPECT_TRUE(installed == content) << "the installed bytes differ from the source's " << size;
    EXPECT_EQ(Names(), (NameList{"config.vesk"})) << size << " bytes";
  }
}

struct NameCase {
  const char* name;
  std::size_t length;  // of the stored file's name
  bool stored;         // whether it exists before the install
  bool installed;
};

std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.name; }

class InstallConfigName : public InstallConfigTest,
                          public ::testing::WithParamInterface<NameCase> {};

// The new file is named after the stored one with ".new" added, and that
// name must fit NAME_MAX: up to there the install works, one past it the
// install fails, leaving the stored file as it was, or no file at all.
TEST_P(InstallConfigName, NewFileNameWithinNameMax) {
  const NameCase& c = GetParam();
  const std::string name(c.length, 'n');
  unlink(At("config.vesk").c_str());
  if (c.stored) {
    Write(name, kOld);
  }
  EXPECT_EQ(Install(name), c.installed) << "installed, a stored file's name of " << c.length;
  if (c.installed) {
    EXPECT_EQ(Read(name), kNew);
  } else if (c.stored) {
    EXPECT_EQ(Read(name), kOld) << "a failed install changed the stored file";
  }
  EXPECT_EQ(Names(), c.installed || c.stored ? NameList{name} : NameList{});
}

INSTANTIATE_TEST_SUITE_P(
    InstallConfig, InstallConfigName,
    ::testing::Values(NameCase{"NewNameOfNameMax", NAME_MAX - 4, true, true},
                      NameCase{"NewNameOfNameMaxNoStoredFile", NAME_MAX - 4, false, true},
                      NameCase{"NewNameOneLonger", NAME_MAX - 3, true, false},
                      NameCase{"NewNameOneLongerNoStoredFile", NAME_MAX - 3, false, false}),
    CaseName());

struct PathCase {
  const char* name;
  std::size_t length;  // of the file's whole path
  bool stored;         // whether the file exists before the install
  bool linked;         // installed through a link to it, in the scratch folder
  bool installed;
};

std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }

class InstallConfigPath : public InstallConfigTest, public ::testing::WithParamInterface<PathCase> {
 protected:
  void TearDown() override {
    if (deepest_ >= 0) {
      close(deepest_);
    }
    InstallConfigTest::TearDown();
  }

  // Folders in the scratch folder, each with a long name, so that a file
  // "stored" in the deepest has a path of exactly `length` characters; that
  // folder stays open in deepest_.
  void MakeFolders(std::size_t length) {
    std::string path = folder_;
    for (std::size_t left = length - path.size() - std::string_view{"/stored"}.size(); left > 0;) {
      // Each folder takes its name and a slash; the last takes what is left.
      const std::size_t name = left > 202 ? 200 : left - 1;
      path.append(1, '/').append(name, 'd');
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path.size();
      left -= name + 1;
    }
    deepest_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(deepest_, 0);
    path_ = path + "/stored";
    ASSERT_EQ(path_.size(), length);
  }

  // The content of the file "stored" in the deepest folder, however long
  // its whole path.
  [[nodiscard]] std::string ReadStored() const {
    const int file = openat(deepest_, "stored", O_RDONLY | O_CLOEXEC);
    if (file < 0) {
      return "(missing)";
    }
    std::string content;
    std::array<char, 64> block{};
    for (ssize_t got = 0; (got = read(file, block.data(), block.size())) > 0;) {
      content.append(block.data(), static_cast<std::size_t>(got));
    }
    close(file);
    return content;
  }

  int deepest_ = -1;
  std::string path_;
};

// A stored file whose path, or the path its link leads to, is PATH_MAX - 1
// characters long is installed there; one character longer cannot be named,
// and the install fails with the file as it was.
TEST_P(InstallConfigPath, PathWithinPathMax) {
  const PathCase& c = GetParam();
  MakeFolders(c.length);
  if (c.stored) {
    const int file = openat(deepest_, "stored", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, kOld.data(), kOld.size()), static_cast<ssize_t>(kOld.size()));
    close(file);
  }
  std::string target = path_;
  if (c.linked) {
    unlink(At("config.vesk").c_str());
    ASSERT_EQ(symlink(path_.substr(folder_.size() + 1).c_str(), At("config.vesk").c_str()), 0);
    target = At("config.vesk");
  }
  EXPECT_EQ(InstallFrom(At("source"), target), c.installed)
      << "installed, a stored file's path of " << c.length;
  EXPECT_EQ(ReadStored(), c.installed ? kNew : c.stored ? kOld : "(missing)");
  EXPECT_EQ(faccessat(deepest_, "stored.new", F_OK, AT_SYMLINK_NOFOLLOW), -1) << "new file left";
}

INSTANTIATE_TEST_SUITE_P(
    InstallConfig, InstallConfigPath,
    ::testing::Values(PathCase{"LinkedToPathMaxLessOne", PATH_MAX - 1, true, true, true},
                      PathCase{"NoStoredFileAtPathMaxLessOne", PATH_MAX - 1, false, false, true},
                      PathCase{"LinkedToPathMax", PATH_MAX, true, true, false},
                      PathCase{"NoStoredFileAtPathMax", PATH_MAX, false, false, false}),
    CaseName());

std::string Octal(mode_t mode) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode));
  return text.data();
}

// The replaced file keeps every bit of its mode and its owner, whichever
// they are: none of the bits, or all of them (set-user and set-group, which
// a change of owner clears, included) with another owner.
TEST_F(InstallConfigTest, ModeAndOwner_KeptWhateverTheyAre) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give the stored file another owner";
  }
  struct Kept {
    mode_t mode;
    uid_t owner;
    gid_t group;
  };
  for (const Kept kept : {Kept{0, 0, 0}, Kept{07777, 1234, 5678}}) {
    Write("config.vesk", kOld);
    ASSERT_EQ(chown(At("config.vesk").c_str(), kept.owner, kept.group), 0);
    ASSERT_EQ(chmod(At("config.vesk").c_str(), kept.mode), 0);
    EXPECT_TRUE(Install("config.vesk"));
    struct stat status {};
    ASSERT_EQ(stat(At("config.vesk").c_str(), &status), 0);
    EXPECT_EQ(Octal(status.st_mode & 07777), Octal(kept.mode)) << "the mode";
    EXPECT_EQ(status.st_uid, kept.owner);
    EXPECT_EQ(status.st_gid, kept.group);
    EXPECT_EQ(Read("config.vesk"), kNew);
  }
}

// A stored file in the root folder, whose folder is "/" itself.
TEST_F(InstallConfigTest, StoredFileInTheRootFolder_Replaced) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the install in a chroot";
  }
  const pid_t child = fork();
  if (child == 0) {
    const bool installed =
        chroot(folder_.c_str()) == 0 && chdir("/") == 0 && InstallFrom("/source", "/config.vesk");
    _exit(installed ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the install into / failed (wait status " << status << ")";
  EXPECT_EQ(Read("config.vesk"), kNew);
  EXPECT_EQ(Names(), (NameList{"config.vesk"}));
}

}  // namespace
}  // namespace reset_config
