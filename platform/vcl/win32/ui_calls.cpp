// MessageBoxA and RedrawWindow of the system, on user32: the texts are CP932
// whatever code page Windows uses for the -A functions.
#include <windows.h>

#include "platform/vcl/win32/internal.h"
#include "platform/win32/ui_hooks.h"

namespace {

int Win32MessageBox(const platform::MessageBoxCall& call) {
    // A handle that is not a live form's: the box has no owner.
    HWND owner = TForm::FromHandle(call.owner) ? call.owner : nullptr;
    MessageBoxW(owner, vcl::WideFromAnsi(call.text).c_str(), vcl::WideFromAnsi(call.caption).c_str(), call.type);
    // The system asks only for MB_OK boxes: however one was closed (OK,
    // Esc, its close button, a stop), it was answered with OK.
    return IDOK;
}

BOOL CALLBACK PaintChild(HWND hwnd, LPARAM) {
    UpdateWindow(hwnd);
    return TRUE;
}

void Win32Redraw(HWND hwnd, UINT flags) {
    if (!TForm::FromHandle(hwnd) || !(flags & RDW_UPDATENOW)) return;
    // What has been invalidated (a caption, a check mark, a bar) is painted
    // now: the window, then its controls.
    UpdateWindow(hwnd);
    EnumChildWindows(hwnd, &PaintChild, 0);
    // Looking at the queue (taking nothing from it) lets the system show
    // what was painted and keeps the window from counting as hung.
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

}  // namespace

namespace vcl {

void InstallWin32Ui() {
    platform::SetMessageBoxImpl(&Win32MessageBox);
    platform::SetRedrawImpl(&Win32Redraw);
}

}  // namespace vcl
