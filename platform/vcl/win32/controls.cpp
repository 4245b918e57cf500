// The stock controls over user32's and comctl32's window classes.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include <algorithm>

#include "platform/vcl/backend.h"
#include "platform/vcl/win32/internal.h"

namespace vcl {
namespace {

constexpr int kFirstControlId = 100;  // above IDOK and IDCANCEL, which mean Enter and Esc
constexpr UINT_PTR kContainerSubclass = 1;

int g_next_id = kFirstControlId;

// A group box is a container: what its buttons tell it (clicks, the colours
// they ask for) goes on to the form, which answers. The stock group box
// paints only its frame and caption; the face inside is painted here.
LRESULT CALLBACK ContainerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
    switch (msg) {
        case WM_COMMAND:
        case WM_NOTIFY:
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
            return SendMessageW(GetAncestor(hwnd, GA_ROOT), msg, wp, lp);
        case WM_ERASEBKGND: {
            RECT r;
            GetClientRect(hwnd, &r);
            FillRect(reinterpret_cast<HDC>(wp), &r, GetSysColorBrush(COLOR_BTNFACE));
            return 1;
        }
        default:
            return DefSubclassProc(hwnd, msg, wp, lp);
    }
}

}  // namespace

Native* CreateChild(const wchar_t* window_class, DWORD style, DWORD ex_style, TControl* owner) {
    auto* n = new Native;
    const int id = g_next_id++;
    n->hwnd = CreateWindowExW(ex_style, window_class, L"", style | WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0,
                              0, ParkingWindow(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                              GetModuleHandleW(nullptr), nullptr);
    if (n->hwnd) SetWindowLongPtrW(n->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
    return n;
}

void SyncRadioTabStops(TWinControl* parent) {
    if (!parent) return;
    // Tab enters a group of radio buttons at its checked one (the first if
    // none is) and leaves it by the next Tab; the arrow keys move within.
    HWND first = nullptr;
    bool any_checked = false;
    for (TControl* c : parent->children) {
        auto* r = dynamic_cast<TRadioButton*>(c);
        HWND h = HwndOf(c);
        if (!r || !h) continue;
        if (!first) first = h;
        const bool checked = SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED;
        any_checked = any_checked || checked;
        const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
        SetWindowLongPtrW(h, GWL_STYLE, checked ? (style | WS_TABSTOP) : (style & ~WS_TABSTOP));
    }
    if (!any_checked && first) SetWindowLongPtrW(first, GWL_STYLE, GetWindowLongPtrW(first, GWL_STYLE) | WS_TABSTOP);
}

TControl* ControlOf(HWND hwnd) {
    // Only windows of our forms carry a control in their user data.
    if (!hwnd || !TForm::FromHandle(GetAncestor(hwnd, GA_ROOT))) return nullptr;
    return reinterpret_cast<TControl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

}  // namespace vcl

namespace {

using vcl::HwndOf;

TForm* FormOfControl(const TControl* c) {
    for (const TControl* p = c; p; p = p->Parent())
        if (auto* f = dynamic_cast<const TForm*>(p)) return const_cast<TForm*>(f);
    return nullptr;
}

void SetText(HWND hwnd, const AnsiString& s) {
    if (hwnd) SetWindowTextW(hwnd, vcl::WideFromAnsi(s).c_str());
}

bool IsChecked(HWND hwnd) { return hwnd && SendMessageW(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void SetStyleBit(HWND hwnd, LONG_PTR bit, bool on) {
    if (!hwnd) return;
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    SetWindowLongPtrW(hwnd, GWL_STYLE, on ? (style | bit) : (style & ~bit));
    InvalidateRect(hwnd, nullptr, TRUE);
}

// The tooltip of a control: one tool per control window, shown by the
// form's tooltip window.
void SetTooltip(const TControl* c, const AnsiString& hint) {
    HWND tip = vcl::FormTooltip(FormOfControl(c));
    HWND hwnd = HwndOf(c);
    if (!tip || !hwnd) return;
    TTTOOLINFOW ti{};
    ti.cbSize = TTTOOLINFOW_V2_SIZE;
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = GetAncestor(hwnd, GA_ROOT);
    ti.uId = reinterpret_cast<UINT_PTR>(hwnd);
    SendMessageW(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    std::wstring text = vcl::WideFromAnsi(hint);
    if (text.empty()) return;  // no hint: no tooltip (not the parent's either)
    ti.lpszText = text.data();
    SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
}

}  // namespace

// ---- TControl ----

struct TControl::Guard {
    std::unique_ptr<vcl::Native> native;
};

void TControl::GuardDeleter::operator()(Guard* guard) const { delete guard; }

void TControl::TakeNative(vcl::Native* native) {
    native_.reset(new Guard);
    native_->native.reset(native);
}

void TControl::DestroyNative() {
    if (HWND h = HwndOf(this); h && IsWindow(h)) {
        SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        DestroyWindow(h);
    }
}

vcl::Native* TControl::Native() const { return native_ ? native_->native.get() : nullptr; }

bool TControl::NativeEnabled() const { return HwndOf(this) && IsWindowEnabled(HwndOf(this)); }

void TControl::SetNativeEnabled(bool on) {
    if (HWND h = HwndOf(this)) EnableWindow(h, on ? TRUE : FALSE);
}

bool TControl::NativeVisible() const {
    HWND h = HwndOf(this);
    return h && (GetWindowLongPtrW(h, GWL_STYLE) & WS_VISIBLE) != 0;
}

void TControl::SetNativeVisible(bool on) {
    if (HWND h = HwndOf(this)) ShowWindow(h, on ? SW_SHOWNA : SW_HIDE);
}

void TControl::SetNativeHint(const AnsiString& hint) { SetTooltip(this, hint); }

void TControl::SetNativeParent(TWinControl* p) {
    if (dynamic_cast<TRadioButton*>(this)) vcl::SyncRadioTabStops(p);
    if (HWND h = HwndOf(this)) {
        ::SetParent(h, p && HwndOf(p) ? HwndOf(p) : vcl::ParkingWindow());
        if (HFONT font = vcl::FormFont(FormOfControl(this)))
            SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        if (!hint_.empty()) SetTooltip(this, hint_);
    }
}

void TControl::PlaceNative(int left, int top, int width, int height) {
    if (HWND h = HwndOf(this))
        SetWindowPos(h, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---- TGroupBox ----

TGroupBox::TGroupBox(TComponent* AOwner)
    : TWinControl(AOwner, vcl::CreateChild(L"BUTTON", BS_GROUPBOX, WS_EX_CONTROLPARENT, this)) {
    if (HWND h = HwndOf(this)) SetWindowSubclass(h, &vcl::ContainerProc, vcl::kContainerSubclass, 0);
}

void TGroupBox::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    SetText(HwndOf(this), s);
}

// ---- Buttons ----
// A button's click (BN_CLICKED) reaches the form, which calls its Click().

vcl::Native* TButton::NewNative(TButton* self) {
    return vcl::CreateChild(L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 0, self);
}

// The thick frame of the button Enter clicks.
void TButton::ShowDefault(bool on) {
    if (HWND h = HwndOf(this)) SendMessageW(h, BM_SETSTYLE, on ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
}

void TButton::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    SetText(HwndOf(this), s);
}

vcl::Native* TRadioButton::NewNative(TRadioButton* self) {
    return vcl::CreateChild(L"BUTTON", BS_AUTORADIOBUTTON | WS_TABSTOP, 0, self);
}

bool TRadioButton::NativeChecked() const { return IsChecked(HwndOf(this)); }

void TRadioButton::SetNativeChecked(bool on) {
    HWND h = HwndOf(this);
    if (!h) return;
    if (on && Parent()) {
        // The others of the same parent go out; the message alone checks
        // only this one.
        for (TControl* c : Parent()->children)
            if (c != this && dynamic_cast<TRadioButton*>(c) && HwndOf(c))
                SendMessageW(HwndOf(c), BM_SETCHECK, BST_UNCHECKED, 0);
    }
    SendMessageW(h, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
    vcl::SyncRadioTabStops(Parent());
}

void TRadioButton::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    SetText(HwndOf(this), s);
}

vcl::Native* TCheckBox::NewNative(TCheckBox* self) {
    return vcl::CreateChild(L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, 0, self);
}

bool TCheckBox::NativeChecked() const { return IsChecked(HwndOf(this)); }

void TCheckBox::SetNativeChecked(bool on) {
    if (HWND h = HwndOf(this)) SendMessageW(h, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

void TCheckBox::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    SetText(HwndOf(this), s);
}

// ---- TPanel ----

// The caption centred both ways, and never read for "&" (a file's title).
vcl::Native* TPanel::NewNative(TPanel* self) {
    return vcl::CreateChild(L"STATIC", SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, 0, self);
}

void TPanel::ShowBevel(TBevelCut bevel) {
    HWND h = HwndOf(this);
    if (!h) return;
    LONG_PTR ex = GetWindowLongPtrW(h, GWL_EXSTYLE) & ~(WS_EX_STATICEDGE | WS_EX_WINDOWEDGE | WS_EX_DLGMODALFRAME);
    if (bevel == bvLowered) ex |= WS_EX_STATICEDGE;
    if (bevel == bvRaised) ex |= WS_EX_DLGMODALFRAME;
    SetWindowLongPtrW(h, GWL_EXSTYLE, ex);
    SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void TPanel::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    SetText(HwndOf(this), s);
}

// ---- TStatusBar ----

// Placed by the form like any control (not docked by comctl32 itself), in
// simple mode.
vcl::Native* TStatusBar::NewNative(TStatusBar* self) {
    vcl::Native* n =
        vcl::CreateChild(STATUSCLASSNAMEW, CCS_NORESIZE | CCS_NOPARENTALIGN | SBARS_SIZEGRIP, 0, self);
    if (n->hwnd) SendMessageW(n->hwnd, SB_SIMPLE, TRUE, 0);
    return n;
}

void TStatusBar::ShowSimpleText(const AnsiString& text) {
    const std::wstring wide = vcl::WideFromAnsi(text);
    if (HWND h = HwndOf(this)) SendMessageW(h, SB_SETTEXTW, SB_SIMPLEID, reinterpret_cast<LPARAM>(wide.c_str()));
}

void TStatusBar::ShowSizeGrip(bool on) { SetStyleBit(HwndOf(this), SBARS_SIZEGRIP, on); }

// ---- TProgressBar ----

vcl::Native* TProgressBar::NewNative(TProgressBar* self) {
    return vcl::CreateChild(PROGRESS_CLASSW, PBS_SMOOTH, 0, self);
}

void TProgressBar::Apply() {
    const int hi = std::max(min_, max_);
    position_ = std::clamp(position_, min_, hi);
    HWND h = HwndOf(this);
    if (!h) return;
    if (hi == min_) {
        // An empty range is an empty bar.
        SendMessageW(h, PBM_SETRANGE32, 0, 1);
        SendMessageW(h, PBM_SETPOS, 0, 0);
    } else {
        SendMessageW(h, PBM_SETRANGE32, static_cast<WPARAM>(min_), static_cast<LPARAM>(hi));
        SendMessageW(h, PBM_SETPOS, static_cast<WPARAM>(position_), 0);
    }
}
