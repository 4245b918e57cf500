#include "app/file_failure_log.h"

#include <optional>

#include "app/error_table.h"
#include "app/Unit1.h"
#include "platform/file_failure.h"
#include "platform/win32/ui_hooks.h"

namespace app {

void LogFileFailures(std::FILE* out) {
    platform::SetMessageBoxObserver([out](const platform::MessageBoxCall& box) {
        std::optional<platform::FileFailure> why = platform::TakeFileFailure();
        if (!why || !IsFileError(ErrorCodeOfBox(box.text, box.caption))) return;
        // The check knows the file by its handle only: the name is the one chosen.
        if (why->path.empty() && Form1) why->path = Form1->OpenDialog1->FileName.c_str();
        std::fprintf(out, "ampflash-gui: %s: %s (%s)\n", box.caption.c_str(), box.text.c_str(),
                     platform::DescribeFileFailure(*why).c_str());
        std::fflush(out);
    });
}

}  // namespace app
