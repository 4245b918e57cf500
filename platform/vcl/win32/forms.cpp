// TForm over a top-level window of our own class.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/vcl/backend.h"
#include "platform/vcl/win32/internal.h"

namespace vcl {

const wchar_t* const kFormClass = L"AmpflashForm";

}  // namespace vcl

namespace {

std::vector<TForm*>& HeldCloses() {
    static std::vector<TForm*> held;
    return held;
}

// An XPM image ("W H NCOLORS 1", colour lines "x c #RRGGBB" or "x c None",
// then the rows) as an icon; nullptr if it cannot be read.
HICON IconFromXpm(const char* const* xpm) {
    int w = 0, h = 0, colours = 0, chars = 0;
    if (!xpm || std::sscanf(xpm[0], "%d %d %d %d", &w, &h, &colours, &chars) != 4 || chars != 1 || w <= 0 ||
        h <= 0 || w > 256 || h > 256)
        return nullptr;
    std::map<char, DWORD> palette;  // 0xAARRGGBB; absent alpha: transparent
    for (int i = 0; i < colours; ++i) {
        const char* line = xpm[1 + i];
        const char* c = std::strstr(line + 1, " c ");
        if (!c) return nullptr;
        unsigned rgb = 0;
        palette[line[0]] = std::sscanf(c + 3, "#%6x", &rgb) == 1 ? (0xFF000000u | rgb) : 0u;
    }
    BITMAPV5HEADER bi{};
    bi.bV5Size = sizeof bi;
    bi.bV5Width = w;
    bi.bV5Height = -h;  // top-down
    bi.bV5Planes = 1;
    bi.bV5BitCount = 32;
    bi.bV5Compression = BI_BITFIELDS;
    bi.bV5RedMask = 0x00FF0000;
    bi.bV5GreenMask = 0x0000FF00;
    bi.bV5BlueMask = 0x000000FF;
    bi.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC dc = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, dc);
    if (!colour) return nullptr;
    auto* px = static_cast<DWORD*>(bits);
    for (int y = 0; y < h; ++y) {
        const char* row = xpm[1 + colours + y];
        for (int x = 0; x < w; ++x) px[y * w + x] = palette[row[x]];
    }
    HBITMAP mask = CreateBitmap(w, h, 1, 1, nullptr);  // alpha decides
    ICONINFO ii{};
    ii.fIcon = TRUE;
    ii.hbmMask = mask;
    ii.hbmColor = colour;
    HICON icon = CreateIconIndirect(&ii);
    DeleteObject(colour);
    DeleteObject(mask);
    return icon;
}

}  // namespace

namespace vcl {

double ScreenDpi() {
    HDC dc = GetDC(nullptr);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 0;
    if (dc) ReleaseDC(nullptr, dc);
    return dpi > 0 ? dpi : 96.0;
}

bool HoldClose(TForm* form) {
    if (!TApplication::InHandler()) return false;
    auto& held = HeldCloses();
    if (std::find(held.begin(), held.end(), form) == held.end()) held.push_back(form);
    return true;
}

void ReleaseHeldCloses() {
    auto held = std::move(HeldCloses());
    HeldCloses().clear();
    for (TForm* f : held)
        if (std::find(AllForms().begin(), AllForms().end(), f) != AllForms().end()) f->Close();
}

}  // namespace vcl

namespace {

// What a form's window has beside its controls.
struct FormWindow {
    HFONT font = nullptr;
    HWND tooltip = nullptr;
    HICON icon = nullptr;
    HWND focus = nullptr;  // the control that had the focus when the form was left
};

std::map<const TForm*, FormWindow*>& FormWindows() {
    static std::map<const TForm*, FormWindow*> windows;
    return windows;
}

}  // namespace

struct TForm::Impl {
    FormWindow window;
};

namespace vcl {

HFONT FormFont(const TForm* form) {
    const auto it = FormWindows().find(form);
    return it == FormWindows().end() ? nullptr : it->second->font;
}

HWND FormTooltip(const TForm* form) {
    const auto it = FormWindows().find(form);
    return it == FormWindows().end() ? nullptr : it->second->tooltip;
}

}  // namespace vcl

namespace {

// The form's own window: closing, and the clicks of its controls.
LRESULT CALLBACK FormProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    TForm* form = TForm::FromHandle(hwnd);
    if (!form) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
        case WM_CLOSE:
            // A close asked for while a handler runs waits for it.
            if (vcl::HoldClose(form)) return 0;
            ShowWindow(hwnd, SW_HIDE);
            if (Application && Application->MainForm == form) TApplication::MainFormClosed();
            return 0;
        case WM_COMMAND: {
            const WORD id = LOWORD(wp);
            if (lp == 0 || id == IDOK || id == IDCANCEL) {
                // Enter and Esc (the dialog manager's IDOK and IDCANCEL):
                // the Default and the Cancel button, when enabled.
                TButton* b = id == IDOK ? form->DefaultButton() : id == IDCANCEL ? form->CancelButton() : nullptr;
                if (b) b->Click();
                return 0;
            }
            if (HIWORD(wp) == BN_CLICKED) {
                auto* b = dynamic_cast<TButtonControl*>(vcl::ControlOf(reinterpret_cast<HWND>(lp)));
                if (dynamic_cast<TRadioButton*>(b)) vcl::SyncRadioTabStops(b->Parent());  // checked by the user
                if (b) b->Click();
            }
            return 0;
        }
        case WM_ACTIVATE: {
            // As a dialog does: the focus comes back to the control that had
            // it when another window (a box, the file dialog) took over.
            const auto it = FormWindows().find(form);
            if (it == FormWindows().end()) break;
            if (LOWORD(wp) == WA_INACTIVE) {
                HWND focus = GetFocus();
                it->second->focus = focus && IsChild(hwnd, focus) ? focus : nullptr;
            } else if (it->second->focus && IsWindow(it->second->focus) && IsWindowEnabled(it->second->focus)) {
                SetFocus(it->second->focus);
                return 0;
            }
            break;
        }
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
            // Labels and buttons on the dialog face, as the stock controls.
            SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_BTNFACE));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

namespace vcl {

void RegisterFormClass() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &FormProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = kFormClass;
    RegisterClassExW(&wc);
}

}  // namespace vcl

void TForm::ImplDeleter::operator()(Impl* impl) const { delete impl; }

vcl::Native* TForm::NewWindow(TForm*) {
    auto* n = new vcl::Native;
    n->hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, vcl::kFormClass, L"", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    return n;
}

void TForm::AttachWindow() {
    impl_.reset(new Impl);
    FormWindows()[this] = &impl_->window;
    if (HWND h = vcl::HwndOf(this)) {
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(static_cast<TControl*>(this)));
        impl_->window.tooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP |
                                         TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                         h, nullptr, GetModuleHandleW(nullptr), nullptr);
    }
}

void TForm::ReleaseWindow() {
    FormWindows().erase(this);
    if (impl_->window.tooltip) DestroyWindow(impl_->window.tooltip);
    if (HWND h = vcl::HwndOf(this); h && IsWindow(h)) {
        SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        DestroyWindow(h);  // the control's destructor finds it gone
    }
    if (impl_->window.font) DeleteObject(impl_->window.font);
    if (impl_->window.icon) DestroyIcon(impl_->window.icon);
}

HWND TForm::Handle() const { return vcl::HwndOf(this); }

void TForm::ApplyWindow() {
    HWND h = vcl::HwndOf(this);
    if (!h) return;
    const double s = Scale();
    DWORD style = WS_CLIPCHILDREN;
    DWORD ex = WS_EX_CONTROLPARENT;
    switch (settings_.border) {
        case bsNone: style |= WS_POPUP; break;
        case bsSingle: style |= WS_OVERLAPPED | WS_CAPTION | WS_BORDER; break;
        case bsSizeable: style |= WS_OVERLAPPED | WS_CAPTION | WS_THICKFRAME; break;
        case bsDialog: style |= WS_OVERLAPPED | WS_CAPTION; ex |= WS_EX_DLGMODALFRAME; break;
    }
    if (settings_.border != bsNone) {
        if (settings_.system_menu) style |= WS_SYSMENU;
        if (settings_.minimize && settings_.border != bsDialog) style |= WS_MINIMIZEBOX;
        if (settings_.maximize && settings_.border == bsSizeable) style |= WS_MAXIMIZEBOX;
    }
    style |= GetWindowLongPtrW(h, GWL_STYLE) & WS_VISIBLE;
    SetWindowLongPtrW(h, GWL_STYLE, style);
    SetWindowLongPtrW(h, GWL_EXSTYLE, ex);
    RECT r{0, 0, static_cast<LONG>(std::lround(settings_.client_width * s)),
           static_cast<LONG>(std::lround(settings_.client_height * s))};
    AdjustWindowRectEx(&r, style, FALSE, ex);
    SetWindowPos(h, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    if (!settings_.font_name.empty()) {
        // A negative height is the character height without the internal
        // leading, as CreateFont reads it.
        const int px = static_cast<int>(std::lround(std::abs(settings_.font_height) * s));
        HFONT font = CreateFontW(settings_.font_height < 0 ? -px : px, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                 SHIFTJIS_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                 DEFAULT_PITCH | FF_DONTCARE, vcl::WideFromAnsi(settings_.font_name).c_str());
        if (font) {
            SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
            for (TComponent* c : Components())
                if (HWND ch = vcl::HwndOf(dynamic_cast<TControl*>(c)))
                    SendMessageW(ch, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
            if (impl_->window.font) DeleteObject(impl_->window.font);
            impl_->window.font = font;
        }
    }
    for (TComponent* c : Components())
        if (auto* ctl = dynamic_cast<TControl*>(c)) ctl->ApplyGeometry();
}

void TForm::Show() {
    HWND h = vcl::HwndOf(this);
    if (!h) return;
    if (settings_.position == poScreenCenter && !IsWindowVisible(h)) {
        RECT area{}, r{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
        GetWindowRect(h, &r);
        const int w = r.right - r.left, ht = r.bottom - r.top;
        SetWindowPos(h, nullptr, area.left + (area.right - area.left - w) / 2,
                     area.top + (area.bottom - area.top - ht) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
    ShowWindow(h, SW_SHOW);
    SetForegroundWindow(h);
    UpdateWindow(h);
}

void TForm::Close() {
    if (HWND h = vcl::HwndOf(this)) SendMessageW(h, WM_CLOSE, 0, 0);
}

void TForm::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (HWND h = vcl::HwndOf(this)) SetWindowTextW(h, vcl::WideFromAnsi(s).c_str());
}

void TForm::FinishDescription(const char* const* icon_xpm, const std::vector<TControl*>& chain) {
    HWND h = vcl::HwndOf(this);
    if (!h) return;
    if (HICON icon = IconFromXpm(icon_xpm)) {
        SendMessageW(h, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        SendMessageW(h, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
        if (impl_->window.icon) DestroyIcon(impl_->window.icon);
        impl_->window.icon = icon;
    }
    // The dialog manager tabs through a parent's children in their Z order:
    // each parent's controls in the chain's order, the others below them.
    // A control over another (a bar over the status line) stays above it.
    std::map<HWND, HWND> last_of_parent;
    for (TControl* c : chain) {
        HWND ch = vcl::HwndOf(c);
        if (!ch) continue;
        HWND parent = GetParent(ch);
        const auto prev = last_of_parent.find(parent);
        SetWindowPos(ch, prev == last_of_parent.end() ? HWND_TOP : prev->second, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        last_of_parent[parent] = ch;
    }
    // A group of radio buttons starts at the first of each parent; the
    // arrow keys move within it.
    std::map<HWND, bool> group_started;
    for (TControl* c : chain) {
        if (!dynamic_cast<TRadioButton*>(c)) continue;
        HWND ch = vcl::HwndOf(c);
        if (!ch) continue;
        const LONG_PTR style = GetWindowLongPtrW(ch, GWL_STYLE);
        const bool first = !group_started[GetParent(ch)];
        SetWindowLongPtrW(ch, GWL_STYLE, first ? (style | WS_GROUP) : (style & ~WS_GROUP));
        group_started[GetParent(ch)] = true;
    }
    // The first control that takes the focus by Tab gets it; of a group of
    // radio buttons only the checked one does.
    for (TControl* c : chain) {
        HWND ch = vcl::HwndOf(c);
        if (!ch || !(GetWindowLongPtrW(ch, GWL_STYLE) & WS_TABSTOP) || !IsWindowEnabled(ch)) continue;
        if (auto* r = dynamic_cast<TRadioButton*>(c); r && !r->Checked) continue;
        SetFocus(ch);
        break;
    }
}
