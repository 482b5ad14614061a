#include "report.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "memory_file.hpp"

namespace reset_config {
namespace {

using testing::InputFile;

// -- ReportLookups: the lines of what the lookup found --------------------

// Both keys looked up in one scan of content, and the lines reported.
std::string Reported(std::string_view content) {
  InputFile config{content};
  std::array<char, 100> user{};
  std::array<char, 100> password{};
  std::array lookups = {KeyLookup{.key = kUserNameKey, .destination = user},
                        KeyLookup{.key = kPasswordKey, .destination = password}};
  const bool read_whole = FindKeyValues(config.file(), lookups);
  Output out{-1};
  ReportLookups(lookups, read_whole ? ReadOutcome::kWhole : ReadOutcome::kFailed, out);
  return std::string{out.Kept()};
}

TEST(ReportLookups, UserName_ShownAsFound) {
  EXPECT_EQ(Reported("User Name : alice\n"), "Finding:\"User Name\": Got: \"alice\"\n");
  EXPECT_EQ(Reported("User Name : \n"), "Finding:\"User Name\": Got: \"\n\"\n");
}

TEST(ReportLookups, Password_NeverShown) {
  for (const std::string_view content : {"Password : s3cret\n", "Password : x\r\n",
                                         "Password : a-much-longer-password-than-eight\n"}) {
    EXPECT_EQ(Reported(content), "Finding:\"Password\": Got: \"********\"\n") << content;
  }
}

TEST(ReportLookups, EmptyPassword_ShownAsItReads) {
  EXPECT_EQ(Reported("Password : \n"), "Finding:\"Password\": Got: \"\n\"\n");
  EXPECT_EQ(Reported("Password : \r\n"), "Finding:\"Password\": Got: \"\r\"\n");
  EXPECT_EQ(Reported("Password : "), "Finding:\"Password\": Got: \"\"\n");
}

// One scan finds both keys, in whichever order the file holds them; the
// lines come in the lookups' order, the user name first.
TEST(ReportLookups, BothKeysInOneScan_ReportedInTheLookupsOrder) {
  EXPECT_EQ(Reported("Password : p\n[FTP]\nUser Name : u\n"),
            "Finding:\"User Name\": Got: \"u\"\nFinding:\"Password\": Got: \"********\"\n");
  EXPECT_EQ(Reported("[FTP]\n"), "") << "a key in no line is not reported";
  // The scan goes on past the first user name for the password: a later
  // user name does not win over the first.
  EXPECT_EQ(Reported("User Name : one\nUser Name : two\nPassword : p\n"),
            "Finding:\"User Name\": Got: \"one\"\nFinding:\"Password\": Got: \"********\"\n");
}

}  // namespace
}  // namespace reset_config
