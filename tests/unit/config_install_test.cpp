#include "config_install.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_folder.hpp"

namespace reset_config {
namespace {

// A scratch folder holding the new content ("source") and a place to install it.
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
    return InstallConfig(At("source").c_str(), At(target).c_str());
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

// A copy never wrote through a link to nothing; neither does the install.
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

  ASSERT_EQ(unlink(At("source").c_str()), 0);
  EXPECT_FALSE(Install("config.vesk")) << "source gone";
  EXPECT_EQ(Read("config.vesk"), kOld);
  EXPECT_EQ(Names(), (NameList{"config.vesk"}));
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
    // Otherwise the kernel's signal for a write past the limit ends the test.
    signal_before_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, signal_before_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  FileSizeLimit(FileSizeLimit&&) = delete;
  FileSizeLimit& operator=(FileSizeLimit&&) = delete;

  [[nodiscard]] bool set() const { return set_; }

 private:
  rlimit before_{};
  bool set_ = false;
  void (*signal_before_)(int) = nullptr;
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

}  // namespace
}  // namespace reset_config
