#include "config_file.hpp"

#include "factory_text.hpp"
#include "text.hpp"

namespace reset_config {

namespace {

// The factory text before a credential's value ends with the line's key and
// separator, at the line's start; the text after it begins with the line feed.
constexpr bool EndsWithEntry(std::string_view text, std::string_view key) {
  const std::size_t length = key.size() + kSeparator.size();
  return text.size() >= length && text.substr(text.size() - kSeparator.size()) == kSeparator &&
         text.substr(text.size() - length, key.size()) == key &&
         (text.size() == length || text[text.size() - length - 1] == '\n');
}

constexpr std::string_view kFirstKey = kFactoryUserNameFirst ? kUserNameKey : kPasswordKey;
constexpr std::string_view kSecondKey = kFactoryUserNameFirst ? kPasswordKey : kUserNameKey;
static_assert(EndsWithEntry(kFactoryHead, kFirstKey) && kFactoryMiddle.starts_with('\n') &&
                  EndsWithEntry(kFactoryMiddle, kSecondKey) && kFactoryTail.starts_with('\n'),
              "the factory pieces meet at the credential lines' values");

// An empty value keeps the separator's trailing space: "User Name : ".
bool WriteCredential(int file, std::string_view value) {
  return IsEmptyValue(value) || WriteText(file, value);
}

}  // namespace

bool WriteDefaultConfig(int file, std::string_view user_name, std::string_view password) {
  return WriteText(file, kFactoryHead) &&
         WriteCredential(file, kFactoryUserNameFirst ? user_name : password) &&
         WriteText(file, kFactoryMiddle) &&
         WriteCredential(file, kFactoryUserNameFirst ? password : user_name) &&
         WriteText(file, kFactoryTail);
}

}  // namespace reset_config
