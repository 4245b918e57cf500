// TApplication on user32: start-up, the message loop, timers, the wake-up
// a signal sends, and click handlers.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include "platform/vcl/backend.h"
#include "platform/vcl/win32/internal.h"

namespace {

constexpr UINT kWakeMessage = WM_APP + 1;
constexpr const wchar_t* kServiceClass = L"AmpflashService";

HWND g_parking = nullptr;
std::atomic<HWND> g_service{nullptr};  // timers and wake-ups; posted to from any thread
std::function<void()> g_wake_handler;
std::map<UINT_PTR, std::function<void()>> g_timers;
UINT_PTR g_next_timer = 1;

// Timers and wake-ups arrive as messages to a window of ours, so that the
// modal loops of boxes and dialogs deliver them too.
LRESULT CALLBACK ServiceProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kWakeMessage) {
        if (g_wake_handler) g_wake_handler();
        return 0;
    }
    if (msg == WM_TIMER) {
        KillTimer(hwnd, wp);
        const auto it = g_timers.find(wp);
        if (it == g_timers.end()) return 0;
        auto callback = std::move(it->second);
        g_timers.erase(it);
        if (callback) callback();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

HWND MakeWindow(const wchar_t* window_class, DWORD style) {
    return CreateWindowExW(0, window_class, L"", style, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
}

}  // namespace

namespace vcl {

HWND ParkingWindow() {
    if (!g_parking) g_parking = MakeWindow(L"STATIC", WS_POPUP);
    return g_parking;
}

bool IsInternalWindow(HWND hwnd) { return hwnd == g_parking || hwnd == g_service.load(); }

}  // namespace vcl

namespace vcl {

bool PrepareMessageLoop() { return true; }

void RunMessageLoop() {
    MSG msg;
    // GetMessageW blocks until a message comes (no time-out: the loop ends
    // with WM_QUIT from the main form's close).
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // The dialog manager gives the forms Tab, the arrow keys, the "&"
        // accelerators, Enter and Esc.
        HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
        if (root && TForm::FromHandle(root) && IsDialogMessageW(root, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void EndMessageLoop() { PostQuitMessage(0); }

// A close asked for while a handler runs is held (HoldClose); the input
// itself waits in the message queue.
void HoldInput() {}

void StopHoldingInput() {}

void ReleaseInput() { ReleaseHeldCloses(); }

std::unique_ptr<Exception> UnknownHandlerFailure() { return std::make_unique<Exception>("Unknown exception"); }

}  // namespace vcl

void TApplication::Initialize() {
    if (owns_toolkit_) return;
    // The forms scale themselves from their design resolution.
    SetProcessDPIAware();
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_BAR_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    vcl::RegisterFormClass();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &ServiceProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kServiceClass;
    RegisterClassExW(&wc);
    g_service = CreateWindowExW(0, kServiceClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    vcl::ParkingWindow();
    vcl::InstallWin32Ui();
    owns_toolkit_ = true;
}

// The classes and windows stay for the process.
void TApplication::ReleaseToolkit() {}

void TApplication::CallLater(unsigned milliseconds, std::function<void()> callback) {
    HWND service = g_service;
    if (!service) return;
    const UINT_PTR id = g_next_timer++;
    g_timers[id] = std::move(callback);
    if (!SetTimer(service, id, milliseconds, nullptr)) g_timers.erase(id);
}

void TApplication::SetWakeHandler(std::function<void()> handler) { g_wake_handler = std::move(handler); }

void TApplication::Wake() {
    if (HWND service = g_service) PostMessageW(service, kWakeMessage, 0, 0);
}

void TApplication::CloseModal() {
    // The box or dialog is a window of this thread, enabled, shown, and not
    // one of the forms (which it disables while it waits).
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM) -> BOOL {
            if (TForm::FromHandle(hwnd) || vcl::IsInternalWindow(hwnd)) return TRUE;
            if (!IsWindowVisible(hwnd) || !IsWindowEnabled(hwnd)) return TRUE;
            wchar_t cls[32] = {};
            GetClassNameW(hwnd, cls, 32);
            if (lstrcmpW(cls, L"#32770") != 0) return TRUE;  // boxes and dialogs
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
            return FALSE;
        },
        0);
}
