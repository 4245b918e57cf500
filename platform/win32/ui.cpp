/*
 * Keeps the hooks installed through the setters and sends MessageBoxA and RedrawWindow to them. A
 * box goes first to the observer, then to the test handler if one is set, otherwise to the
 * implementation, otherwise to stderr. A repaint calls the implementation, the test observer and
 * the front-end observer, in that order.
 */
#include <cstdio>

#include "platform/win32/ui_hooks.h"

namespace platform {
namespace {
MessageBoxHandler g_box_impl;
MessageBoxHandler g_box_test;
RedrawHandler g_redraw_impl;
RedrawHandler g_redraw_test;
RedrawHandler g_redraw_observer;
std::function<void(const MessageBoxCall&)> g_box_observer;
}  // namespace

void SetMessageBoxImpl(MessageBoxHandler impl) { g_box_impl = std::move(impl); }
void SetRedrawImpl(RedrawHandler impl) { g_redraw_impl = std::move(impl); }
void SetMessageBoxTestHandler(MessageBoxHandler handler) { g_box_test = std::move(handler); }
void SetRedrawTestObserver(RedrawHandler observer) { g_redraw_test = std::move(observer); }
void SetRedrawObserver(RedrawHandler observer) { g_redraw_observer = std::move(observer); }
void SetMessageBoxObserver(std::function<void(const MessageBoxCall&)> observer) {
    g_box_observer = std::move(observer);
}

}  // namespace platform

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    // Null text or caption become empty strings, so every handler and the stderr line get valid
    // strings.
    platform::MessageBoxCall call{hWnd, lpText ? lpText : "", lpCaption ? lpCaption : "", uType};
    if (platform::g_box_observer) platform::g_box_observer(call);
    // A test handler answers instead of the implementation, which is then not called.
    if (platform::g_box_test) return platform::g_box_test(call);
    if (platform::g_box_impl) return platform::g_box_impl(call);
    // No window system: the box becomes a line on stderr.
    std::fprintf(stderr, "%s: %s\n", call.caption.c_str(), call.text.c_str());
    return IDOK;
}

// The update rectangle and region are ignored, and the result is always TRUE.
BOOL RedrawWindow(HWND hWnd, const RECT*, HRGN, UINT flags) {
    if (platform::g_redraw_impl) platform::g_redraw_impl(hWnd, flags);
    if (platform::g_redraw_test) platform::g_redraw_test(hWnd, flags);
    if (platform::g_redraw_observer) platform::g_redraw_observer(hWnd, flags);
    return TRUE;
}
