// TForm1's form description and the binding of its controls and handlers.
#pragma once

#include "platform/vcl/form_description.h"

class TForm1;

// Builds the controls of `form` from the description, binds them to its
// fields by name and its click handlers by name. Throws Exception when a
// described control or handler is missing.
void CreateForm1Controls(TForm1& form);
