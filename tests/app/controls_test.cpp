// EnableControls, DisableButtons and the user's choice of port and rate.
#include <QAbstractButton>
#include <QTest>

#include "tests/app/window_helpers.h"

namespace ampflash::test {
namespace {

using Controls = Form1Test;

// The expected enabled state of START (Button6) and of the DISPLAY, CONTROL and decoder check
// boxes for one file type.
struct Enabled {
    bool start, display, control, decoder;
};

// Types 1 and 2 enable START, DISPLAY and CONTROL and only type 1 the decoder box; 0, 7 and -1
// enable none of the four, while FILE SELECT (Button5) and QUIT (Button7) are enabled for every
// type.
TEST_F(Controls, EnableControlsFollowsTheFileType) {
    struct Case {
        int file_type;
        Enabled expected;
    };
    const Case cases[] = {
        {1, {true, true, true, true}},
        {2, {true, true, true, false}},
        {0, {false, false, false, false}},
        {7, {false, false, false, false}},   // any other value
        {-1, {false, false, false, false}},
    };
    RepaintCounter repaints;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_type);
        // Each case starts from disabled buttons, and the repaint of DisableButtons is cleared so
        // the count covers only EnableControls.
        form->DisableButtons();
        repaints.calls.clear();
        form->FileType = c.file_type;
        form->EnableControls();
        EXPECT_TRUE(form->Button5->Enabled);
        EXPECT_TRUE(form->Button7->Enabled);
        EXPECT_EQ(form->Button6->Enabled, c.expected.start);
        EXPECT_EQ(form->CheckBox1->Enabled, c.expected.display);
        EXPECT_EQ(form->CheckBox2->Enabled, c.expected.control);
        EXPECT_EQ(form->CheckBox3->Enabled, c.expected.decoder);
        // Each EnableControls call repaints the window exactly once, with RDW_UPDATENOW.
        ASSERT_EQ(repaints.Count(), 1);
        EXPECT_EQ(repaints.calls[0].hwnd, form->Handle());
        EXPECT_EQ(repaints.calls[0].flags, RDW_UPDATENOW);
    }
}

// A type 2 file clears the decoder check mark; re-enabling the box for a type 1 file does not
// restore it.
TEST_F(Controls, DecoderStaysUncheckedAfterATypeTwoFile) {
    form->FileType = 1;
    form->EnableControls();
    EXPECT_TRUE(form->CheckBox3->Checked) << "type 1 leaves the check mark alone";
    // Unchecking DISPLAY by hand shows that EnableControls leaves the user's check marks on the
    // other boxes as they are.
    form->CheckBox1->Checked = false;  // the user's choice, kept by every type

    form->FileType = 2;
    form->EnableControls();
    EXPECT_FALSE(form->CheckBox3->Enabled);
    EXPECT_FALSE(form->CheckBox3->Checked);

    form->FileType = 1;
    form->EnableControls();
    EXPECT_TRUE(form->CheckBox3->Enabled);
    EXPECT_FALSE(form->CheckBox3->Checked) << "only the user checks it again";
    EXPECT_FALSE(form->CheckBox1->Checked);
    EXPECT_TRUE(form->CheckBox2->Checked);

    // A real mouse click on the widget behind CheckBox3 is what checks it again.
    QTest::mouseClick(vcl::WidgetOf(form->CheckBox3), Qt::LeftButton);
    EXPECT_TRUE(form->CheckBox3->Checked);
}

TEST_F(Controls, DisableButtonsLeavesTheChoicesAlone) {
    form->FileType = 1;
    form->EnableControls();
    RepaintCounter repaints;
    form->DisableButtons();
    EXPECT_FALSE(form->Button5->Enabled);
    EXPECT_FALSE(form->Button6->Enabled);
    EXPECT_FALSE(form->Button7->Enabled);
    // DisableButtons disables only the three buttons; the port and rate choices and the section
    // boxes stay enabled.
    for (TButtonControl* c : std::initializer_list<TButtonControl*>{
             form->RadioCom1, form->RadioCom4, form->Radio9600, form->CheckBox1, form->CheckBox2, form->CheckBox3})
        EXPECT_TRUE(c->Enabled);
    EXPECT_EQ(repaints.Count(), 1);
}

TEST_F(Controls, SelectedPortAndRate) {
    struct PortCase {
        TRadioButton* checked;  // nullptr: none of the group
        int port;
    };
    // All four port buttons are cleared first so at most one is checked; with none checked,
    // SelectedPort gives 3, the same as RadioCom4.
    const PortCase ports[] = {
        {form->RadioCom1, 0}, {form->RadioCom2, 1}, {form->RadioCom3, 2}, {form->RadioCom4, 3}, {nullptr, 3}};
    for (const PortCase& c : ports) {
        SCOPED_TRACE(c.port);
        for (TRadioButton* r : {form->RadioCom1, form->RadioCom2, form->RadioCom3, form->RadioCom4}) r->Checked = false;
        if (c.checked) c.checked->Checked = true;
        EXPECT_EQ(form->SelectedPort(), c.port);
    }

    struct RateCase {
        TRadioButton* checked;
        unsigned rate;
    };
    // Likewise, with no rate button checked, SelectedBaudRate gives 9600, the same as Radio9600.
    const RateCase rates[] = {{form->Radio57600, 57600},
                              {form->Radio38400, 38400},
                              {form->Radio19200, 19200},
                              {form->Radio9600, 9600},
                              {nullptr, 9600}};
    for (const RateCase& c : rates) {
        SCOPED_TRACE(c.rate);
        for (TRadioButton* r : {form->Radio57600, form->Radio38400, form->Radio19200, form->Radio9600})
            r->Checked = false;
        if (c.checked) c.checked->Checked = true;
        EXPECT_EQ(form->SelectedBaudRate(), c.rate);
    }
}

TEST_F(Controls, ClickingAPortButtonMovesTheOnlyCheckMark) {
    QTest::mouseClick(vcl::WidgetOf(form->RadioCom3), Qt::LeftButton);
    EXPECT_TRUE(form->RadioCom3->Checked);
    EXPECT_FALSE(form->RadioCom1->Checked);
    EXPECT_EQ(form->SelectedPort(), 2);
    // The click moves the check mark only within the port group; the rate group's mark stays on
    // Radio57600.
    EXPECT_TRUE(form->Radio57600->Checked) << "the rate group is a group of its own";
}

}  // namespace
}  // namespace ampflash::test
