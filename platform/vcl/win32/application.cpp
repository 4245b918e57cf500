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

TApplication g_application;

bool g_in_handler = false;
bool g_in_main_loop = false;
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

TApplication* Application = &g_application;

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() {
    // The forms left go with the process.
    ReleaseComponents();
}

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

void TApplication::Run() {
    if (!MainForm) return;
    MainForm->Show();
    if (MainForm->Visible) {
        g_in_main_loop = true;
        MSG msg;
        // GetMessageW blocks until a message comes (no time-out: the loop
        // ends with WM_QUIT from the main form's close).
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            // The dialog manager gives the forms Tab, the arrow keys, the
            // "&" accelerators, Enter and Esc.
            HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
            if (root && TForm::FromHandle(root) && IsDialogMessageW(root, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        g_in_main_loop = false;
    }
    DestroyComponents();
    MainForm = nullptr;
}

bool TApplication::InHandler() { return g_in_handler; }

void TApplication::MainFormClosed() {
    // Only a running loop is ended: a quit asked for outside it would end
    // the next modal loop (a message box) at once.
    if (g_in_main_loop) PostQuitMessage(0);
}

void TApplication::RunHandler(const std::function<void()>& handler) {
    // One handler at a time: a click that comes while one runs (from a
    // message box's loop) is dropped.
    if (g_in_handler || !handler) return;
    g_in_handler = true;
    std::unique_ptr<Exception> failure;
    try {
        handler();
    } catch (const Exception& e) {
        failure = std::make_unique<Exception>(e);
    } catch (const std::exception& e) {
        // Nothing may unwind through user32's frames; show it like the
        // framework's own.
        failure = std::make_unique<Exception>(e.what());
    } catch (...) {
        failure = std::make_unique<Exception>("Unknown exception");
    }
    g_in_handler = false;
    if (failure && Application) Application->ShowException(*failure);
    vcl::ReleaseHeldCloses();
}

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
