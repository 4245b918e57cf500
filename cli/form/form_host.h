// What the window's code runs on inside a command: on Linux Qt's application
// (cli/form/qt_platform.h) with the form shown offscreen; on Windows the
// toolkit's Win32 backend, which needs nothing started, with the form never
// shown (form_host_windows.cpp).
#pragma once

#include <memory>

class TForm;

namespace cli {

// Starts what the form needs; the result lives as long as the form.
std::shared_ptr<void> StartFormHost();
// Shows the form as the host shows it.
void ShowHostedForm(TForm& form);

}  // namespace cli
