// What the toolkit's shared code and its backends (qt/, win32/) share, and
// the application code does not see.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/vcl.h"

namespace vcl {

// "True"/"False", decimal numbers; throw Exception on anything else.
bool ParseBool(const std::string& property, const std::string& value);
int ParseInt(const std::string& property, const std::string& value);

// Screen logical dots per inch (the design scale's numerator); the
// backend's.
double ScreenDpi();

// The hook that stands in for the file-open dialog while a test sets one.
const TOpenDialog::ExecuteHook& OpenDialogHook();

// The forms that exist now, in creation order.
const std::vector<TForm*>& AllForms();

// The backend's message loop and click handlers (application.cpp of qt/ or
// win32/).
// Readies the loop; false when there is no window system to run it on.
bool PrepareMessageLoop();
// Runs the loop until EndMessageLoop (no time-out: the main form's close
// ends it).
void RunMessageLoop();
void EndMessageLoop();
// While a click handler runs: HoldInput when it starts, StopHoldingInput
// when it has returned (before its error box), ReleaseInput after the box.
void HoldInput();
void StopHoldingInput();
void ReleaseInput();
// Called while a handler's exception of no known type is caught: the
// Exception to show for it, or it goes on (rethrown) with the input
// released.
std::unique_ptr<Exception> UnknownHandlerFailure();

}  // namespace vcl
