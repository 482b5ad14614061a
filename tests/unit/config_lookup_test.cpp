#include "config_lookup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "case_name.hpp"
#include "guarded_buffer.hpp"
#include "memory_file.hpp"
#include "report.hpp"

namespace reset_config {
namespace {

using namespace std::string_literals;
using testing::CaseName;
using testing::GuardedBuffer;
using testing::InputFile;

// -- GetKeyValue: cutting the value out of a line ---------------------------

struct CutCase {
  const char* name;
  std::string_view key;
  std::string_view line;
  std::string_view value;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the message
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const CutCase& c) { return os << c.name; }

class GetKeyValueCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(GetKeyValueCut, ValueStartsAfterKeyAndThreeCharacters) {
  // The bindings refer to the parameter GoogleTest holds, so the views stay valid for the pointer
  // checks below.
  const auto& [name, key, line, value] = GetParam();
  const std::string_view got = GetKeyValue(key, line);
  EXPECT_EQ(got, value);
  // The value points into the line, even an empty one.
  EXPECT_GE(got.data(), line.data());
  // Matters most for lines shorter than the key plus three: "User Name" has 9 characters, so a
  // start at 12 must be held back to the end of the line.
  EXPECT_LE(got.data() + got.size(), line.data() + line.size());
}

// The value starts at key length plus 3, which is 9 + 3 = 12 for "User Name", whatever stands in
// between: in "User Name :bob" index 12 is the 'o', hence "ob". The character at that index is
// kept even if it is a line break, and the cut comes at the next '\r' or '\n'. So an empty entry
// yields "\n", or "\r" when the line ends in "\r\n", and a second line break after the first is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    GetKeyValue, GetKeyValueCut,
    ::testing::Values(CutCase{"LineFeed", "User Name", "User Name : alice\n", "alice"},
                      CutCase{"CrLf", "User Name", "User Name : alice\r\n", "alice"},
                      CutCase{"EmptyValueLineFeed", "User Name", "User Name : \n", "\n"},
                      CutCase{"EmptyValueCrLf", "User Name", "User Name : \r\n", "\r"},
                      CutCase{"EmptyValueAtEnd", "User Name", "User Name : ", ""},
                      CutCase{"KeyAlone", "User Name", "User Name", ""},
                      CutCase{"KeyAndColon", "User Name", "User Name :", ""},
                      CutCase{"CarriageReturnInValue", "User Name", "User Name : ab\rcd\n", "ab"},
                      CutCase{"SpacesKept", "User Name", "User Name :  bob  \n", " bob  "},
                      // The separator is not looked at.
                      CutCase{"NoSpaceAfterColon", "User Name", "User Name :bob\n", "ob"},
                      CutCase{"OtherSeparator", "User Name", "User Name = bob\n", "bob"},
                      CutCase{"PasswordWithoutLineBreak", "Password", "Password : last", "last"},
                      CutCase{"PasswordBeforeBlankLine", "Password", "Password : \n\n", "\n"}),
    CaseName());

// -- FindKeyValues: scanning a configuration --------------------------------

// The scan for one key alone: whether its value was copied.
bool FindKeyValue(int config, std::string_view key, std::span<char> destination) {
  std::array lookups = {KeyLookup{.key = key, .destination = destination}};
  // The scan returns true for a file it could read, even if the key is missing, the value does not
  // fit or the scan limit is reached; found alone tells whether a value was copied.
  EXPECT_TRUE(FindKeyValues(config, lookups));
  return lookups[0].found;
}

struct ScanCase {
  const char* name;
  // Owns its bytes with their length, so content can hold NULs; the cases that do so need the s
  // suffix on their literals, or they would end at the first NUL.
  std::string content;
  std::string_view key;
  std::string_view value;  // empty with found == false: destination untouched
  bool found;
};

std::ostream& operator<<(std::ostream& os, const ScanCase& c) { return os << c.name; }

class FindKeyValueScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(FindKeyValueScan, TakesFirstLineThatBeginsWithKey) {
  const ScanCase& c = GetParam();
  InputFile config(c.content);
  // Larger than any value a piece of 99 characters can yield, so a case that expects found ==
  // false is about the key and not about room.
  GuardedBuffer<100> buffer;

  EXPECT_EQ(FindKeyValue(config.file(), c.key, buffer.destination), c.found);

  EXPECT_TRUE(buffer.GuardsIntact());
  if (c.found) {
    EXPECT_EQ(buffer.Text(), c.value);
  } else {
    EXPECT_TRUE(buffer.Unwritten());
  }
}

// Lives at namespace scope because a scan case keeps a view into it as its expected value.
const std::string kLongLine(150, 'x');

// Lines of x's, `bytes` in all, none longer than a piece.
std::string Filler(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) {
    // The last line takes what is left, so the size comes out exact: 65,535 bytes are 1,023 lines
    // of 64 and one of 63. Every line ends in a line feed, which lets a key appended to the filler
    // begin a line.
    const std::size_t line = std::min<std::size_t>(64, bytes - text.size());
    text.append(line - 1, 'x').push_back('\n');
  }
  return text;
}

// A line is read in pieces of at most 99 characters, and a key counts only in a piece that begins
// a line. After 99 x's, "Password : fake" opens the second piece but continues the same line, so
// it is passed over. With a line feed after the 99 x's, that line feed is a piece of its own and
// the key after it does begin a line. An overlong user name keeps 99 - 12 = 87 characters. A lone
// '\r' ends a value but not a line, so a key after it is not found.
INSTANTIATE_TEST_SUITE_P(
    FindKeyValues, FindKeyValueScan,
    ::testing::Values(
        ScanCase{"WellFormed", "[FTP]\nUser Name : alice\nPassword : s3cret\n", "User Name",
                 "alice", true},
        ScanCase{"Crlf", "[FTP]\r\nUser Name : alice\r\nPassword : s3cret\r\n", "Password",
                 "s3cret", true},
        ScanCase{"EmptyEntry", "User Name : \nPassword : x\n", "User Name", "\n", true},
        ScanCase{"EmptyEntryCrlf", "User Name : \r\n", "User Name", "\r", true},
        ScanCase{"EmptyLastLine", "User Name : ", "User Name", "", true},
        ScanCase{"LastLineWithoutLineFeed", "User Name : a\nPassword : p4ss", "Password", "p4ss",
                 true},
        ScanCase{"KeyAlone", "User Name\n", "User Name", "", true},
        ScanCase{"FirstOfTwoWins", "User Name : one\nUser Name : two\n", "User Name", "one", true},
        ScanCase{"KeyIsAPrefix", "Passwords : abc\n", "Password", " abc", true},
        ScanCase{"EmptyFile", "", "User Name", "", false},
        ScanCase{"KeyMissing", "[FTP]\nFTP Path : 10.0.0.1\n", "Password", "", false},
        ScanCase{"CaseMatters", "user name : alice\n", "User Name", "", false},
        // The key counts only where a line begins.
        ScanCase{"LeadingSpaces", "  User Name : bob\n", "User Name", "", false},
        ScanCase{"KeyInsideAnotherValue",
                 "SSID : MyPasswordNet\nUser Name : Password-keeper\nPassword : real\n", "Password",
                 "real", true},
        ScanCase{"KeyInLongLineContinuation",
                 kLongLine.substr(0, 99) + "Password : fake\nPassword : real\n", "Password", "real",
                 true},
        ScanCase{"LineOfExactly99ThenKey", kLongLine.substr(0, 99) + "\nPassword : real\n",
                 "Password", "real", true},
        ScanCase{"KeyLineLongerThanAPiece", "User Name : " + kLongLine + "\n", "User Name",
                 std::string_view(kLongLine).substr(0, 87), true},
        // Binary content: a NUL ends what can be seen of a piece.
        ScanCase{"NulBeforeKey", "x\0User Name : hidden\nUser Name : seen\n"s, "User Name", "seen",
                 true},
        ScanCase{"NulInValue", "User Name : ab\0cd\n"s, "User Name", "ab", true},
        ScanCase{"CarriageReturnsOnly", "[FTP]\rUser Name : x\rPassword : y\r", "Password", "",
                 false},
        ScanCase{"CarriageReturnsOnlyFirstLine", "User Name : x\rPassword : y\r", "User Name", "x",
                 true},
        ScanCase{"HighBytes", "User Name : \xff\xfe\x80\n", "User Name", "\xff\xfe\x80", true},
        // The scan reads a piece that starts before its limit, 64 KiB, and no
        // more (the figures the documents give, written out here).
        ScanCase{"KeyJustBeforeTheScanLimit", Filler(65'535) + "User Name : near\n", "User Name",
                 "near", true},
        ScanCase{"KeyAtTheScanLimit", Filler(65'536) + "User Name : far\n", "User Name", "",
                 false}),
    CaseName());

// -- Destination capacity ---------------------------------------------------

TEST(FindKeyValues, LongestValues_FitTheirCapacity) {
  // A piece of 99 characters less the key and 3 more leaves 99 - 9 - 3 = 87 for the user name and
  // 99 - 8 - 3 = 88 for the password; one more byte holds the closing NUL.
  static_assert(ValueCapacity(kUserNameKey) == 88);
  static_assert(ValueCapacity(kPasswordKey) == 89);
  const std::string user(200, 'u');
  GuardedBuffer<ValueCapacity(kUserNameKey)> buffer;
  InputFile config("User Name : " + user + "\n");
  EXPECT_TRUE(FindKeyValue(config.file(), kUserNameKey, buffer.destination));
  EXPECT_EQ(buffer.Text(), user.substr(0, 87));
  EXPECT_TRUE(buffer.GuardsIntact());
}

// "123456" needs 7 bytes with its NUL and the destination has 6. The second line would fit, but
// the first line with the key settles the lookup, so nothing is copied from either.
TEST(FindKeyValues, ValueTooLong_LeavesDestinationUnchanged) {
  GuardedBuffer<6> buffer;
  InputFile config("Password : 123456\nPassword : 12\n");
  EXPECT_FALSE(FindKeyValue(config.file(), kPasswordKey, buffer.destination));
  EXPECT_TRUE(buffer.Unwritten());
  EXPECT_TRUE(buffer.GuardsIntact());
}

// Five characters and the NUL fill the 6 bytes exactly, the upper bound of what is accepted.
TEST(FindKeyValues, ValueThatJustFits_Copied) {
  GuardedBuffer<6> buffer;
  InputFile config("Password : 12345\n");
  EXPECT_TRUE(FindKeyValue(config.file(), kPasswordKey, buffer.destination));
  EXPECT_EQ(buffer.Text(), "12345");
  EXPECT_TRUE(buffer.GuardsIntact());
}

// -- ReadConfigFile: the file itself ----------------------------------------

class ReadConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so the template must be a writable array. It
    // also creates the file, empty and in the working directory.
    std::array<char, 32> name{"lookup-test-XXXXXX"};
    const int fd = mkstemp(name.data());
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name.data();
  }
  // Removes whatever a test left at the path: a file, an empty folder, a FIFO, or a symbolic link
  // itself and not its target. A path that is already gone is no error.
  void TearDown() override { std::filesystem::remove(path_); }

  void ReadBoth() {
    std::array lookups = {KeyLookup{.key = kUserNameKey, .destination = user_},
                          KeyLookup{.key = kPasswordKey, .destination = password_}};
    ReportLookups(lookups, ReadConfigFile(lookups, path_.c_str()), out_);
  }

  void ExpectUnreadable() {
    EXPECT_EQ(std::string(user_.data()), "keep");
    EXPECT_EQ(std::string(password_.data()), "keep");
    // One line for each of the two lookups. The name in the message is fixed and does not follow
    // the path passed in.
    EXPECT_EQ(out_.Kept(), "Can not read config.vesk\nCan not read config.vesk\n");
  }

  // Replaces the whole content of the file. Closing it flushes the bytes, so a read by path
  // afterwards sees them all.
  void Store(std::string_view content) const {
    std::FILE* file = std::fopen(path_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }

  std::string path_;
  // "keep" marks both destinations as untouched; the rest of each array is zero, so it reads as a
  // string even when nothing is copied.
  std::array<char, ValueCapacity(kUserNameKey)> user_{"keep"};
  std::array<char, ValueCapacity(kPasswordKey)> password_{"keep"};
  Output out_{-1};
};

TEST_F(ReadConfigFileTest, StoredFile_BothValuesCopied) {
  Store("[FTP]\nUser Name : alice\nPassword : s3cret\n");
  ReadBoth();
  EXPECT_EQ(std::string(user_.data()), "alice");
  EXPECT_EQ(std::string(password_.data()), "s3cret");
  EXPECT_EQ(out_.Kept(),
            "Finding:\"User Name\": Got: \"alice\"\nFinding:\"Password\": Got: \"********\"\n");
}

TEST_F(ReadConfigFileTest, MissingFile_ReportedOncePerKeyAndDestinationsUnchanged) {
  unlink(path_.c_str());
  ReadBoth();
  ExpectUnreadable();
}

// The file can be read, so a missing key yields no line at all, unlike a file that cannot be read,
// which is reported for every key.
TEST_F(ReadConfigFileTest, KeyMissing_NothingReported) {
  Store("[FTP]\nUser Name : bob\n");
  ReadBoth();
  EXPECT_EQ(std::string(password_.data()), "keep");
  EXPECT_EQ(out_.Kept(), "Finding:\"User Name\": Got: \"bob\"\n");
}

struct KindCase {
  const char* name;
  // Creates the entry at path and returns 0 on success, as mkdir, mkfifo and symlink do; lambdas
  // without captures convert to this pointer.
  int (*make)(const char* path);
};

std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << c.name; }

// The parameter comes in through WithParamInterface because the fixture already derives from Test;
// TestWithParam would add a second Test base.
class ReadConfigFileKind : public ReadConfigFileTest,
                           public ::testing::WithParamInterface<KindCase> {};

// Only a regular file is read; anything else at the path is reported as
// unreadable at once: a folder, a FIFO that nobody writes (opening it to
// read would wait for ever), a device that never runs dry.
TEST_P(ReadConfigFileKind, NotARegularFile_ReportedAndDestinationUnchanged) {
  // SetUp left a regular file here, and the calls that make the other kinds fail if the path
  // exists.
  unlink(path_.c_str());
  ASSERT_EQ(GetParam().make(path_.c_str()), 0);
  ReadBoth();
  ExpectUnreadable();
}

INSTANTIATE_TEST_SUITE_P(
    ReadConfigFile, ReadConfigFileKind,
    ::testing::Values(KindCase{"Folder", [](const char* path) { return mkdir(path, 0700); }},
                      KindCase{"FifoWithoutWriter",
                               [](const char* path) { return mkfifo(path, 0600); }},
                      KindCase{"LinkToEndlessDevice",
                               [](const char* path) { return symlink("/dev/zero", path); }}),
    CaseName());

}  // namespace
}  // namespace reset_config
