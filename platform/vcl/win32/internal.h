// What the parts of the Win32 backend share.
#pragma once

#include <windows.h>

#include <string>

#include "platform/vcl/vcl.h"

namespace vcl {

// A control's window. The control destroys it.
struct Native {
    HWND hwnd = nullptr;
};

inline HWND HwndOf(const TControl* c) { return c && c->Native() ? c->Native()->hwnd : nullptr; }

// The code page of every text the program shows (its bytes are CP932).
constexpr UINT kTextCodePage = 932;

// Program text (CP932 bytes, up to the first NUL) for the -W functions;
// bytes the code page has no character for show as its default character.
std::wstring WideFromAnsi(const std::string& bytes);
// File names: to and from the bytes the -A file functions take (the
// system's ANSI code page).
std::wstring WideFromFileName(const std::string& bytes);
std::string FileNameFromWide(const std::wstring& text);

// The window class of forms, registered by TApplication::Initialize.
extern const wchar_t* const kFormClass;
void RegisterFormClass();

// The hidden window a control lives in until it is given its parent.
HWND ParkingWindow();

// A child control's window: `ex_style`, `style` (WS_CHILD and WS_VISIBLE
// added), a fresh control id, user data pointing back to `owner`.
Native* CreateChild(const wchar_t* window_class, DWORD style, DWORD ex_style, TControl* owner);

// The form's font for its controls; nullptr before one is set.
HFONT FormFont(const TForm* form);
// The form's tooltip window; nullptr if it has none.
HWND FormTooltip(const TForm* form);
// Holds a close asked for while a handler runs; true if held.
bool HoldClose(TForm* form);
// Closes the forms whose close was held.
void ReleaseHeldCloses();

// Of the radio buttons on `parent`, the checked one is the tab stop.
void SyncRadioTabStops(TWinControl* parent);

// The control whose window is `hwnd` (user data), or nullptr.
TControl* ControlOf(HWND hwnd);

// Windows of our own that are neither forms nor boxes (for CloseModal).
bool IsInternalWindow(HWND hwnd);

// The implementations of MessageBoxA and RedrawWindow (ui_hooks.h).
void InstallWin32Ui();

}  // namespace vcl
