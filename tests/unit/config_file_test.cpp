/*
 * Compares what WriteDefaultConfig puts into a file with the factory content, its two credential
 * lines filled in. Written() runs the writer into a memory file and returns all the text that
 * landed there, so a comparison covers the whole content and not just the credentials. The last
 * test bypasses it, as it needs a descriptor whose writes fail.
 */
#include "config_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "case_name.hpp"
#include "expected_factory.hpp"
#include "memory_file.hpp"

namespace reset_config {
namespace {

using testing::CaseName;
using testing::ExpectedFactory;
using testing::MemoryFile;

std::string Written(std::string_view user_name, std::string_view password) {
  MemoryFile out;
  // A failed write is recorded without ending the test, so the caller still compares whatever text
  // was written.
  EXPECT_TRUE(WriteDefaultConfig(out.file(), user_name, password));
  return out.text();
}

TEST(WriteDefaultConfig, Credentials_LandOnTheCredentialLinesOfTheFactoryContent) {
  EXPECT_EQ(Written("alice", "s3cret"), ExpectedFactory("User Name : alice", "Password : s3cret"));
}

struct CredentialCase {
  const char* name;
  std::string_view value;
  std::string_view written;  // what follows "Key : " on the credential's line
};

std::ostream& operator<<(std::ostream& os, const CredentialCase& c) { return os << c.name; }

class CredentialRule : public ::testing::TestWithParam<CredentialCase> {};

// Each value is tried in one credential with the other empty: "\n" must leave "User Name : " with
// its trailing space, while "\n\n" must stay whole.
TEST_P(CredentialRule, SameRuleForUserNameAndPassword) {
  const auto& [name, value, written] = GetParam();
  const std::string expected(written);
  EXPECT_EQ(Written(value, ""), ExpectedFactory("User Name : " + expected, "Password : "));
  EXPECT_EQ(Written("", value), ExpectedFactory("User Name : ", "Password : " + expected));
}

INSTANTIATE_TEST_SUITE_P(
    WriteDefaultConfig, CredentialRule,
    ::testing::Values(
        // An empty entry in any of its three forms keeps only the separator.
        CredentialCase{"Empty", "", ""}, CredentialCase{"LineFeedAlone", "\n", ""},
        CredentialCase{"CarriageReturnAlone", "\r", ""},
        // Everything else is copied byte for byte: spaces, formats, odd bytes.
        CredentialCase{"Space", " ", " "}, CredentialCase{"SpacesAround", " bob  ", " bob  "},
        CredentialCase{"FormatDirectives", "%s%d%n%%", "%s%d%n%%"},
        CredentialCase{"CrLf", "\r\n", "\r\n"}, CredentialCase{"TwoLineFeeds", "\n\n", "\n\n"},
        CredentialCase{"Utf8AndHighByte", "caf\xc3\xa9\xff", "caf\xc3\xa9\xff"},
        CredentialCase{"SpaceAndColon", "pass word:x", "pass word:x"}),
    CaseName());

TEST(WriteDefaultConfig, LongestLookupValues_WrittenWhole) {
  // Letters and lengths differ, so swapped values or a single byte cut from either would show.
  const std::string user(87, 'u');
  const std::string password(88, 'p');
  EXPECT_EQ(Written(user, password),
            ExpectedFactory("User Name : " + user, "Password : " + password));
}

TEST(WriteDefaultConfig, FullDevice_ReportsFailure) {
  // This device opens normally, but writes to it fail with ENOSPC.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(WriteDefaultConfig(full, "alice", "s3cret"));
  close(full);
}

}  // namespace
}  // namespace reset_config
