// The form description: what a form is built from, as data.
//
// One row per component, in creation order (a later control is drawn over an
// earlier one where they overlap). Geometry is in design pixels at the
// form's PixelsPerInch, relative to the parent's client area. Everything
// else is given as property texts, read by the component's
// SetDescribedProperty: "True"/"False", numbers, enum names ("bvNone",
// "alBottom"), and for events the name of the handler ("OnClick" =
// "Button5Click").
#pragma once

#include <vector>

struct TDescribedProperty {
    const char* Name;
    const char* Value;
};

struct TDescribedComponent {
    const char* ClassName;  // "TButton", "TGroupBox"...
    const char* Name;
    const char* Parent;     // "" = the form itself; ignored for non-visual components
    int Left, Top, Width, Height;
    const char* Caption;    // nullptr: none
    const char* Hint;       // nullptr: none
    int TabOrder;           // -1: not in the tab order
    std::vector<TDescribedProperty> Properties;  // initial state, events
};

struct TFormDescription {
    std::vector<TDescribedProperty> Properties;  // the form's own (Caption, ClientWidth...)
    const char* const* IconXpm;                  // the window icon as XPM data; nullptr: none
    std::vector<TDescribedComponent> Components;
};
