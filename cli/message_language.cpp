/*
 * Maps locale strings to a message language, and on non-Windows builds reads them from the
 * environment.
 */
#include "message_language.h"

#include <cstdlib>
#include <cstring>

namespace quorrin {

Language LanguageOfLocale(const char* lcAll, const char* lcMessages, const char* lang) {
  for (const char* locale : {lcAll, lcMessages, lang}) {
    if (locale == nullptr || *locale == '\0') continue;
    // Only the first set locale decides, so LC_ALL "C" with LANG "zh_CN" gives English.
    return std::strncmp(locale, "zh", 2) == 0 ? Language::kChinese : Language::kEnglish;
  }
  return Language::kEnglish;
}

#ifndef _WIN32
Language MessageLanguage() {
  return LanguageOfLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}
#endif

}  // namespace quorrin
