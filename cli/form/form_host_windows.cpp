#include <stdexcept>

#include "cli/form/form_host.h"
#include "platform/vcl/vcl.h"

namespace cli {

// The Win32 backend makes its windows when the form is created.
std::shared_ptr<void> StartFormHost() { return nullptr; }

// A console program shows no window: the form stays hidden, and its buttons
// are clicked and its boxes answered as on Linux. Its controls' state lives
// in their windows, so a form Windows could not make (no window station, or
// Wine without a display driver) would read every check box as clear: that
// ends the command here instead.
void ShowHostedForm(TForm& form) {
    if (!form.Handle())
        throw std::runtime_error("Windows made no window for the form: it cannot run in this session");
}

}  // namespace cli
