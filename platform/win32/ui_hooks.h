// Where MessageBoxA and RedrawWindow go.
//
// The Win32 user-interface calls live in the GUI-free core so that every
// layer can call them; the Qt layer installs the real implementations at
// start-up, and tests install observers that see (and answer) every box.
#pragma once

#include <functional>
#include <string>

#include "platform/win32/windows.h"

namespace platform {

struct MessageBoxCall {
    HWND owner;           // nullptr: no owner window
    std::string text;     // bytes as passed (CP932)
    std::string caption;  // bytes as passed (CP932)
    UINT type;            // MB_OK | MB_ICONWARNING ...
};

// Shows the box and returns the button id (IDOK).
using MessageBoxHandler = std::function<int(const MessageBoxCall&)>;
// Paints `hwnd` before returning (RDW_UPDATENOW).
using RedrawHandler = std::function<void(HWND hwnd, UINT flags)>;

// The implementation used when no test handler is installed (the Qt layer's).
void SetMessageBoxImpl(MessageBoxHandler impl);
void SetRedrawImpl(RedrawHandler impl);

// A test's handler takes precedence over the implementation; pass an empty
// function to remove it.
void SetMessageBoxTestHandler(MessageBoxHandler handler);
void SetRedrawTestObserver(RedrawHandler observer);  // called in addition to the impl

// A front end's observer of the boxes (the window's log of why a file
// failed): called before each box is shown; empty to remove.
void SetMessageBoxObserver(std::function<void(const MessageBoxCall&)> observer);

// A front end's observer of the repaints (the command line's progress display):
// called after the implementation and the test observer; empty to remove.
void SetRedrawObserver(RedrawHandler observer);

}  // namespace platform
