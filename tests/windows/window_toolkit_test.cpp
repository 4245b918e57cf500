// The window toolkit's Win32 backend on user32 and comctl32 (under Wine
// here): texts in CP932, radio groups, the progress bar's range, the form's
// scale, Enter and Esc, a close asked for inside a click, and the timers
// and wake-ups that reach the program while a box waits.
#include <windows.h>
// after windows.h
#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "platform/vcl/backend.h"
#include "platform/vcl/vcl.h"
#include "platform/vcl/win32/internal.h"

namespace {

std::wstring TextOf(HWND h) {
    wchar_t buf[256] = {};
    GetWindowTextW(h, buf, 256);
    return buf;
}

struct FormFixture : ::testing::Test {
    void SetUp() override {
        Application->Initialize();
        form = new TForm(Application);
    }
    void TearDown() override { delete form; }
    TForm* form = nullptr;
};

TEST_F(FormFixture, CaptionsAreCp932UpToTheFirstNul) {
    struct Case {
        std::string bytes;
        std::wstring shown;
    };
    const Case cases[] = {
        {"COM&1", L"COM&1"},
        {"\x93\xfa\x96\x7b", L"\u65E5\u672C"},                   // two kanji
        {"\xB1\xB2", L"\uFF71\uFF72"},                              // half-width katakana
        {"\x87\x40", L"\u2460"},                                    // NEC row 13: circled one
        {std::string("before\0after", 12), L"before"},
        {"\\", L"\\"},
    };
    auto* button = new TButton(form);
    button->SetParent(form);
    for (const auto& c : cases) {
        form->Caption = c.bytes;
        button->Caption = c.bytes;
        EXPECT_EQ(TextOf(form->Handle()), c.shown);
        EXPECT_EQ(TextOf(vcl::HwndOf(button)), c.shown);
        EXPECT_EQ(static_cast<AnsiString>(button->Caption), c.bytes);  // the bytes as given
    }
}

TEST_F(FormFixture, RadioButtonsOfOneParentExcludeEachOther) {
    auto* box = new TGroupBox(form);
    box->SetParent(form);
    auto* a = new TRadioButton(form);
    auto* b = new TRadioButton(form);
    auto* other = new TRadioButton(form);  // another parent: not in the group
    a->SetParent(box);
    b->SetParent(box);
    other->SetParent(form);
    a->Checked = true;
    other->Checked = true;
    b->Checked = true;
    EXPECT_FALSE(a->Checked);
    EXPECT_TRUE(b->Checked);
    EXPECT_TRUE(other->Checked);
    // Tab enters the group at its checked button.
    auto tab_stop = [](TControl* c) { return (GetWindowLongPtrW(vcl::HwndOf(c), GWL_STYLE) & WS_TABSTOP) != 0; };
    EXPECT_FALSE(tab_stop(a));
    EXPECT_TRUE(tab_stop(b));
    b->Checked = false;  // none checked is allowed; then the first is the stop
    EXPECT_FALSE(a->Checked);
    EXPECT_FALSE(b->Checked);
    EXPECT_TRUE(tab_stop(a));
    EXPECT_FALSE(tab_stop(b));
}

TEST_F(FormFixture, ProgressBarShowsThePositionWithinItsRange) {
    auto* bar = new TProgressBar(form);
    bar->SetParent(form);
    HWND h = vcl::HwndOf(bar);
    bar->Max = 10;
    bar->Position = 25;  // kept within the range
    EXPECT_EQ(bar->Position, 10);
    EXPECT_EQ(SendMessageW(h, PBM_GETPOS, 0, 0), 10);
    bar->Step = 3;
    bar->StepIt();  // past Max: from Min again
    EXPECT_EQ(SendMessageW(h, PBM_GETPOS, 0, 0), 0);
    bar->Max = 0;  // an empty range: an empty bar
    EXPECT_EQ(SendMessageW(h, PBM_GETPOS, 0, 0), 0);
    EXPECT_EQ(SendMessageW(h, PBM_GETRANGE, FALSE, 0), 1);
}

TEST_F(FormFixture, DesignPixelsAreScaledToTheScreen) {
    form->PixelsPerInch = 120;
    form->ClientWidth = 408;
    form->ClientHeight = 295;
    auto* panel = new TPanel(form);
    panel->SetParent(form);
    panel->SetBounds(10, 40, 100, 30);
    const double s = vcl::ScreenDpi() / 120.0;
    RECT client{};
    GetClientRect(form->Handle(), &client);
    EXPECT_EQ(client.right, std::lround(408 * s));
    EXPECT_EQ(client.bottom, std::lround(295 * s));
    RECT r{};
    GetWindowRect(vcl::HwndOf(panel), &r);
    MapWindowPoints(HWND_DESKTOP, form->Handle(), reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, std::lround(10 * s));
    EXPECT_EQ(r.top, std::lround(40 * s));
    EXPECT_EQ(r.right, std::lround(110 * s));
    EXPECT_EQ(r.bottom, std::lround(70 * s));
}

TEST_F(FormFixture, EnterAndEscClickTheDefaultAndCancelButtonsWhileEnabled) {
    auto* ok = new TButton(form);
    auto* quit = new TButton(form);
    ok->SetParent(form);
    quit->SetParent(form);
    quit->SetBounds(0, 0, 80, 25);  // a click lands inside it
    ok->Default = true;
    quit->Cancel = true;
    int oks = 0, quits = 0;
    ok->OnClick = [&](TObject*) { ++oks; };
    quit->OnClick = [&](TObject*) { ++quits; };
    // What the dialog manager sends for Enter and Esc.
    SendMessageW(form->Handle(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    SendMessageW(form->Handle(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_EQ(oks, 1);
    EXPECT_EQ(quits, 1);
    ok->Enabled = false;
    SendMessageW(form->Handle(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    EXPECT_EQ(oks, 1);
    // A click of the button itself.
    SendMessageW(vcl::HwndOf(quit), BM_CLICK, 0, 0);
    EXPECT_EQ(quits, 2);
}

TEST_F(FormFixture, ACloseAskedForInsideAClickWaitsForItsEnd) {
    Application->MainForm = nullptr;  // not the main form: no quit
    form->Show();
    auto* quit = new TButton(form);
    quit->SetParent(form);
    quit->SetBounds(0, 0, 80, 25);
    bool shown_inside = false;
    quit->OnClick = [&](TObject*) {
        form->Close();
        shown_inside = form->Visible;
    };
    SendMessageW(vcl::HwndOf(quit), BM_CLICK, 0, 0);
    EXPECT_TRUE(shown_inside);
    EXPECT_FALSE(form->Visible);
}

// What the program's stop relies on: a wake-up from another thread and a
// timer reach it while a message box waits, and CloseModal answers the box.
TEST(Application, WakeUpsAndTimersArriveWhileABoxWaits) {
    Application->Initialize();
    bool woken = false, timed = false;
    TApplication::SetWakeHandler([&] {
        woken = true;
        TApplication::CallLater(50, [&] {
            timed = true;
            TApplication::CloseModal();
        });
    });
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        TApplication::Wake();
    });
    const auto start = std::chrono::steady_clock::now();
    const int answer = MessageBoxW(nullptr, L"waits", L"box", MB_OK);
    waker.join();
    TApplication::SetWakeHandler({});
    EXPECT_NE(answer, 0);  // closed, not failed
    EXPECT_TRUE(woken);
    EXPECT_TRUE(timed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
