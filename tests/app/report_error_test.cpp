// ReportError: the box of each code, then the window back to idle.
#include "tests/support/sim_fixture.h"
#include "tests/app/window_helpers.h"

namespace ampflash::test {
namespace {

using ReportError = Form1Test;

TEST_F(ReportError, EachCodeShowsItsBoxOwnedByTheWindow) {
    for (int code = 0; code < 18; ++code) {
        SCOPED_TRACE(code);
        boxes.calls.clear();
        EXPECT_EQ(form->ReportError(code), 0);
        ASSERT_EQ(boxes.calls.size(), 1u);
        EXPECT_EQ(boxes.calls[0].text, Box(code).text);
        EXPECT_EQ(boxes.calls[0].caption, Box(code).caption);
        EXPECT_EQ(boxes.calls[0].type, 0x30u);  // MB_OK | MB_ICONWARNING
        EXPECT_EQ(boxes.calls[0].owner, form->Handle());
    }
    boxes.calls.clear();
    for (int code : {18, 19, 1000, -1}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(form->ReportError(code), 0);
    }
    EXPECT_TRUE(boxes.calls.empty());
}

// A failure in the middle of a run: the window as a failing step leaves it.
void PutMidRun(TForm1* form) {
    form->FileType = 1;
    form->EnableControls();
    form->DisableButtons();
    form->StatusBar1->SimpleText = AnsiString("Erasing flash memory ...");
    form->ProgressBar1->Visible = true;
    form->ProgressBar1->Position = 40;
    form->ProgressBar2->Position = 7;
}

TEST_F(ReportError, TheBoxComesFirstThenTheWindowIsIdle) {
    PtyPort com1(1);
    Comm = new TComm;
    ASSERT_EQ(Comm->Open(0, 9600), 1);
    form->CommOpen = 1;
    const HANDLE port = Comm->hComm;
    PutMidRun(form);
    form->Panel1->Caption = AnsiString("TITLE");

    CloseHandleLog closes;
    bool seen = false;
    boxes.on_box = [&](const platform::MessageBoxCall&) {
        seen = true;
        // While the box is up, nothing is reset yet.
        EXPECT_EQ(form->ProgressBar1->Position, 40);
        EXPECT_EQ(form->ProgressBar2->Position, 7);
        EXPECT_TRUE(form->ProgressBar1->Visible);
        EXPECT_FALSE(form->Button5->Enabled);
        EXPECT_EQ(form->CommOpen, 1);
        EXPECT_EQ(closes.CountFor(port), 0);
    };
    form->ReportError(3);
    EXPECT_TRUE(seen);

    EXPECT_EQ(form->ProgressBar1->Position, 0);
    EXPECT_EQ(form->ProgressBar2->Position, 0);
    EXPECT_FALSE(form->ProgressBar1->Visible);
    EXPECT_EQ(form->CommOpen, 0);
    EXPECT_EQ(closes.CountFor(port), 1) << "the port object was destroyed";
    EXPECT_TRUE(form->Button5->Enabled);
    EXPECT_TRUE(form->Button6->Enabled) << "the file is still accepted: START again";
    EXPECT_TRUE(form->Button7->Enabled);
    EXPECT_TRUE(form->CheckBox3->Enabled);
    EXPECT_EQ(form->FileType, 1);
    EXPECT_EQ(form->StatusBar1->SimpleText.get(), "Erasing flash memory ...");
    EXPECT_EQ(form->Panel1->Caption.get(), "TITLE");

    // A second report right after: no port object to destroy.
    boxes.on_box = nullptr;
    form->ReportError(3);
    EXPECT_EQ(closes.closed.size(), 1u);
    EXPECT_EQ(form->CommOpen, 0);
}

TEST_F(ReportError, ACodeWithoutBoxStillResetsEverything) {
    PtyPort com2(2);
    Comm = new TComm;
    ASSERT_EQ(Comm->Open(1, 19200), 1);
    form->CommOpen = 1;
    const HANDLE port = Comm->hComm;
    PutMidRun(form);
    CloseHandleLog closes;

    form->ReportError(18);

    EXPECT_TRUE(boxes.calls.empty());
    EXPECT_EQ(form->ProgressBar1->Position, 0);
    EXPECT_EQ(form->ProgressBar2->Position, 0);
    EXPECT_FALSE(form->ProgressBar1->Visible);
    EXPECT_EQ(form->CommOpen, 0);
    EXPECT_EQ(closes.CountFor(port), 1);
    EXPECT_TRUE(form->Button5->Enabled);
    EXPECT_TRUE(form->Button6->Enabled);
}

TEST_F(ReportError, WithNoFileAcceptedStartAndOptionsStayDisabled) {
    form->DisableButtons();  // FILE SELECT running on a fresh start
    form->ReportError(15);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_TRUE(form->Button5->Enabled);
    EXPECT_TRUE(form->Button7->Enabled);
    EXPECT_FALSE(form->Button6->Enabled);
    EXPECT_FALSE(form->CheckBox1->Enabled);
    EXPECT_FALSE(form->CheckBox2->Enabled);
    EXPECT_FALSE(form->CheckBox3->Enabled);
}

}  // namespace
}  // namespace ampflash::test
