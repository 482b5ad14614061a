#include "config_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "factory_config.hpp"
#include "stream_fixture.hpp"

namespace reset_config {
namespace {

using testing::CapturedOutput;
using testing::FactoryConfig;

std::string Written(std::string_view user_name, std::string_view password) {
  CapturedOutput out;
  EXPECT_TRUE(WriteDefaultConfig(out.stream(), user_name, password));
  return out.text();
}

TEST(WriteDefaultConfig, Credentials_LandOnLines13And14OfTheFactoryContent) {
  EXPECT_EQ(Written("alice", "s3cret"), FactoryConfig("User Name : alice", "Password : s3cret"));
}

struct CredentialCase {
  std::string_view value;
  std::string_view written;  // what follows "Key : " on the credential's line
};

class CredentialRule : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(CredentialRule, SameRuleForUserNameAndPassword) {
  const auto& [value, written] = GetParam();
  const std::string expected(written);
  EXPECT_EQ(Written(value, ""), FactoryConfig("User Name : " + expected, "Password : "));
  EXPECT_EQ(Written("", value), FactoryConfig("User Name : ", "Password : " + expected));
}

INSTANTIATE_TEST_SUITE_P(WriteDefaultConfig, CredentialRule,
                         ::testing::Values(
                             // An empty entry in any of its three forms keeps only the separator.
                             CredentialCase{"", ""}, CredentialCase{"\n", ""},
                             CredentialCase{"\r", ""},
                             // Everything else is copied byte for byte: spaces, formats, odd bytes.
                             CredentialCase{" ", " "}, CredentialCase{" bob  ", " bob  "},
                             CredentialCase{"%s%d%n%%", "%s%d%n%%"}, CredentialCase{"\r\n", "\r\n"},
                             CredentialCase{"\n\n", "\n\n"},
                             CredentialCase{"caf\xc3\xa9\xff", "caf\xc3\xa9\xff"},
                             CredentialCase{"pass word:x", "pass word:x"}));

TEST(WriteDefaultConfig, LongestLookupValues_WrittenWhole) {
  const std::string user(87, 'u');
  const std::string password(88, 'p');
  EXPECT_EQ(Written(user, password),
            FactoryConfig("User Name : " + user, "Password : " + password));
}

TEST(WriteDefaultConfig, FullDevice_ReportsFailure) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(WriteDefaultConfig(full, "alice", "s3cret"));
  std::fclose(full);
}

}  // namespace
}  // namespace reset_config
