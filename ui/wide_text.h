// The engine speaks UTF-8; the window system speaks UTF-16. These convert at the
// border, so every text and path keeps every character on any Windows.
#pragma once

#include <string>
#include <string_view>

namespace quorrin::ui {

std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view wide);

}  // namespace quorrin::ui
