// Windows's own words for an error code.
#pragma once

#include <cstdint>
#include <string>

namespace platform::win32 {

// FormatMessage's text for `code` without its final full stop and line end,
// then "(Windows error CODE)": "The system cannot find the file specified
// (Windows error 2)".
std::string WindowsErrorText(std::uint32_t code);

}  // namespace platform::win32
