// The message table of every failure the window reports, indexed by the
// error code that the failing step passes to ReportError.
#pragma once

#include <string_view>

struct ErrorEntry {
    const char* text;
    const char* caption;
};

inline constexpr int kErrorCount = 18;
extern const ErrorEntry kErrorTable[kErrorCount];

// The code whose box shows `text` under `caption`, or -1 when no entry of the
// table does (every text-caption pair of the table is distinct).
int ErrorCodeOfBox(std::string_view text, std::string_view caption);
