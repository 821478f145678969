// The language of the command-line tool's messages, chosen by the locale as gettext
// reads it: the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
#pragma once

#include "texts.h"

namespace quorrin {

// Chinese for a locale that starts with "zh" (zh_CN.UTF-8, zh_TW, zh); English for
// any other locale, and when none is set.
Language LanguageOfLocale(const char* lcAll, const char* lcMessages, const char* lang);

// LanguageOfLocale of this process's environment; on Windows, Chinese when the
// user's display language is (GetUserDefaultUILanguage, in windows_console.cpp).
Language MessageLanguage();

}  // namespace quorrin
