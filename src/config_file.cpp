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
void WriteCredential(std::FILE* stream, std::string_view value) {
  if (!IsEmptyValue(value)) {
    WriteText(stream, value);
  }
}

}  // namespace

bool WriteDefaultConfig(std::FILE* stream, std::string_view user_name, std::string_view password) {
  WriteText(stream, kFactoryHead);
  WriteCredential(stream, kFactoryUserNameFirst ? user_name : password);
  WriteText(stream, kFactoryMiddle);
  WriteCredential(stream, kFactoryUserNameFirst ? password : user_name);
  WriteText(stream, kFactoryTail);
  // Flushed here, so that a full file system shows now and not after the
  // caller has moved on.
  return std::fflush(stream) == 0 && std::ferror(stream) == 0;
}

}  // namespace reset_config
