// The window's log of why a file failed: its boxes say "Can not open file !"
// or "File format error !" and no more, as they always have; beside each such
// box one line on standard error names the file and the reason.
#pragma once

#include <cstdio>

namespace app {

// From now on, each box about the update file is logged on `out` as
// "ampflash-gui: CAPTION: TEXT (PATH: REASON)" when the reason is known.
void LogFileFailures(std::FILE* out);

}  // namespace app
