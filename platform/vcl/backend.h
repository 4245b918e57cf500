// What the toolkit's shared code and its backends (qt/, win32/) share, and
// the application code does not see.
#pragma once

#include <string>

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

}  // namespace vcl
