// Accelerators, Enter and Esc, the way the stock window takes them.
#include <QApplication>
#include <QTest>

#include "tests/app/window_helpers.h"

namespace ampflash::test {
namespace {

using Keyboard = Form1Test;

// Mnemonic clicks arrive about 100 ms after the key.
constexpr int kSettleMs = 300;

// The key goes to the window handle, so it passes through the window's own key handling as real
// input would, rather than going straight to one widget.
void Key(TForm1* form, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(vcl::WidgetOf(form)->windowHandle(), key, mods);
}

TEST_F(Keyboard, AltDigitSelectsThePort) {
    // The order is shuffled so that each press moves the selection away from a different
    // previously checked radio.
    const std::pair<Qt::Key, TRadioButton*> cases[] = {
        {Qt::Key_3, form->RadioCom3}, {Qt::Key_2, form->RadioCom2},
        {Qt::Key_4, form->RadioCom4}, {Qt::Key_1, form->RadioCom1}};
    for (const auto& [key, radio] : cases) {
        SCOPED_TRACE(radio->Name);
        Key(form, key, Qt::AltModifier);
        // This polls because mnemonic clicks land shortly after the key.
        QTRY_VERIFY_WITH_TIMEOUT(radio->Checked, 1000);
        int checked = 0;
        // Each bool adds 0 or 1, so exactly one port may be checked after every press.
        for (TRadioButton* r : {form->RadioCom1, form->RadioCom2, form->RadioCom3, form->RadioCom4}) checked += r->Checked;
        EXPECT_EQ(checked, 1);
    }
}

TEST_F(Keyboard, AltFOpensTheFileDialog) {
    OpenDialogAnswerer dialogs;
    // This queues a cancel answer for the next file dialog to open.
    dialogs.Cancel();
    Key(form, Qt::Key_F, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.opened.size(), size_t(1), 1000);
    EXPECT_EQ(dialogs.opened[0].title, "Select Flash Program File.");
    EXPECT_TRUE(form->Button5->Enabled) << "a cancelled choice gives the buttons back";
}

TEST_F(Keyboard, AltSStartsOnlyWhenStartIsEnabled) {
    Key(form, Qt::Key_S, Qt::AltModifier);
    // An absence cannot be polled for, so the test waits long enough for any delayed click to have
    // arrived.
    ProcessEventsFor(kSettleMs);
    EXPECT_TRUE(boxes.calls.empty()) << "START is disabled without a file";

    // With every target unchecked, START only reports that there is no update option and writes
    // nothing.
    form->FileType = 1;  // a file with nothing in it to write
    form->CheckBox1->Checked = false;
    form->CheckBox2->Checked = false;
    form->CheckBox3->Checked = false;
    form->EnableControls();
    Key(form, Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.calls.size(), size_t(1), 1000);
    EXPECT_EQ(boxes.calls[0].caption, "NO UPDATE OPTION");
}

TEST_F(Keyboard, AltQEscAndEnterOnQuitCloseTheWindow) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        bool focus_quit;
    };
    const Case cases[] = {
        {"Alt+Q", Qt::Key_Q, Qt::AltModifier, false},
        {"Esc", Qt::Key_Escape, Qt::NoModifier, false},
        {"Enter with QUIT focused", Qt::Key_Return, Qt::NoModifier, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case closes the window, so every case starts from a fresh form.
        TearDown();
        SetUp();
        OpenDialogAnswerer dialogs;
        // With QUIT focused, Enter clicks QUIT instead of FILE SELECT.
        if (c.focus_quit) vcl::WidgetOf(form->Button7)->setFocus();
        Key(form, c.key, c.mods);
        QTRY_VERIFY_WITH_TIMEOUT(!vcl::WidgetOf(form)->isVisible(), 1000);
        EXPECT_TRUE(dialogs.opened.empty());
    }
}

TEST_F(Keyboard, EnterClicksFileSelectFromAnyOtherControl) {
    OpenDialogAnswerer dialogs;
    // Two cancels are queued, one for each Enter below.
    dialogs.Cancel();
    dialogs.Cancel();
    ASSERT_EQ(QApplication::focusWidget(), vcl::WidgetOf(form->RadioCom1));
    Key(form, Qt::Key_Return);
    // This is checked without waiting: the dialog opens during the key press itself, unlike the
    // Alt mnemonics.
    EXPECT_EQ(dialogs.opened.size(), 1u);
    form->FileType = 1;
    form->EnableControls();
    vcl::WidgetOf(form->CheckBox1)->setFocus();
    // The keypad Enter behaves the same way, from a checkbox as well.
    Key(form, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(dialogs.opened.size(), 2u);
    EXPECT_TRUE(vcl::WidgetOf(form)->isVisible());
}

}  // namespace
}  // namespace ampflash::test
