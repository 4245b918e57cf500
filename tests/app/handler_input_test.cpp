// Input that arrives while a click handler runs: lost when aimed at a
// control disabled at that moment, delivered afterwards when aimed at an
// enabled one; a close request waits for the handler.
#include <QTest>
#include <QWindow>

#include "tests/app/window_helpers.h"

namespace ampflash::test {
namespace {

class HandlerInput : public Form1Test {
protected:
    void SetUp() override {
        Form1Test::SetUp();
        form->FileType = 1;
        form->EnableControls();
        window = vcl::WidgetOf(form)->windowHandle();
    }
    // Input as the window system delivers it, through the window.
    void Click(TControl* c) { QTest::mouseClick(window, Qt::LeftButton, {}, CentreInWindow(vcl::WidgetOf(c))); }
    void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(window, key, mods); }

    // START's handler replaced by a run that takes input while it goes on.
    void StartRunWith(const std::function<void()>& during_run) {
        form->Button6->OnClick = [this, during_run](TObject*) {
            ++runs;
            form->DisableButtons();
            during_run();
            form->Repaint();
            form->EnableControls();  // the run ends: START is enabled again
        };
        Click(form->Button6);
    }

    QWindow* window = nullptr;
    int runs = 0;
};

TEST_F(HandlerInput, StartClickedDuringARunNeverRunsTwice) {
    OpenDialogAnswerer dialogs;
    StartRunWith([&] {
        Click(form->Button6);
        Click(form->Button6);  // a double click
        Key(Qt::Key_S, Qt::AltModifier);
        Key(Qt::Key_Return);  // FILE SELECT, disabled
        Key(Qt::Key_Escape);  // QUIT, disabled
        Click(form->Button7);
    });
    ProcessEventsFor(300);  // let delayed mnemonic clicks come
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(dialogs.opened.empty());
    EXPECT_TRUE(vcl::WidgetOf(form)->isVisible());
}

TEST_F(HandlerInput, ChoicesMadeDuringARunTakeEffectAfterIt) {
    bool port_changed_inside = true, option_changed_inside = true;
    StartRunWith([&] {
        Click(form->RadioCom3);
        Click(form->Radio9600);
        Click(form->CheckBox2);
        form->Repaint();
        port_changed_inside = form->SelectedPort() != 0;
        option_changed_inside = !form->CheckBox2->Checked;
    });
    EXPECT_FALSE(port_changed_inside);
    EXPECT_FALSE(option_changed_inside);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(form->SelectedPort(), 2);
    EXPECT_EQ(form->SelectedBaudRate(), 9600u);
    EXPECT_FALSE(form->CheckBox2->Checked);
}

TEST_F(HandlerInput, AnAcceleratorOfAnEnabledControlWaitsToo) {
    bool inside = true;
    StartRunWith([&] {
        Key(Qt::Key_2, Qt::AltModifier);
        ProcessEventsFor(300);
        inside = form->RadioCom2->Checked;
    });
    EXPECT_FALSE(inside);
    QTRY_VERIFY_WITH_TIMEOUT(form->RadioCom2->Checked, 1000);
    EXPECT_EQ(runs, 1);
}

TEST_F(HandlerInput, ACloseRequestWaitsForTheHandler) {
    bool visible_inside = false;
    StartRunWith([&] {
        window->close();  // the window manager's close box
        form->Repaint();
        visible_inside = vcl::WidgetOf(form)->isVisible();
    });
    EXPECT_TRUE(visible_inside);
    EXPECT_FALSE(vcl::WidgetOf(form)->isVisible());
}

TEST_F(HandlerInput, NoHandlerStartsInsideAnother) {
    bool quit_ran = false;
    form->Button7->OnClick = [&](TObject*) { quit_ran = true; };
    StartRunWith([&] { form->Button7->Click(); });
    EXPECT_FALSE(quit_ran);
    form->Button7->Click();
    EXPECT_TRUE(quit_ran) << "outside a handler the click runs";
}

TEST_F(HandlerInput, AnExceptionInAHandlerIsShownInTheFrameworksBox) {
    Application->Title = "AV-AMP FLASH UPDATER";
    form->Button6->OnClick = [](TObject*) { throw Exception("Out of memory"); };
    Click(form->Button6);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, "Out of memory");
    EXPECT_EQ(boxes.calls[0].caption, "AV-AMP FLASH UPDATER");
    EXPECT_EQ(boxes.calls[0].type, 0x10u);  // MB_OK | MB_ICONSTOP
    EXPECT_FALSE(TApplication::InHandler());
    // Input works as before afterwards.
    Click(form->RadioCom4);
    EXPECT_TRUE(form->RadioCom4->Checked);
}

}  // namespace
}  // namespace ampflash::test
