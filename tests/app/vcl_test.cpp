// The control library itself: the progress control, the Qt message box and
// repaint, the file dialog, and form descriptions that cannot be built.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "platform/vcl/form_description.h"
#include "tests/app/window_helpers.h"

namespace ampflash::test {
namespace {

// Each case sets a range and a step, starts at `start`, calls StepIt `steps` times and reads the
// position. A step that goes past Max starts again at Min instead of stopping at Max. A step that
// falls below Min starts again at Max.
TEST(ProgressBar, StepItWrapsLikeTheStockControl) {
    struct Case {
        int min, max, step, start, steps, expected;
    };
    const Case cases[] = {
        {0, 15, 1, 0, 15, 15},   // up to the maximum
        {0, 15, 1, 0, 16, 0},    // one past: starts again from the minimum
        {0, 9, 1, 0, 10, 0},
        {1, 100, 1, 0, 100, 1},  // position 0 below a minimum of 1 reads as 1
        {3, 15, 5, 3, 3, 3},     // 8, 13, 18 -> 3
        {3, 15, 50, 3, 1, 3},    // 53 -> 3
        {3, 15, -5, 15, 3, 15},  // 10, 5, 0 -> 15 (below the minimum: back from the top)
        {5, 5, 1, 5, 3, 5},      // an empty range stays at its minimum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " step " << c.step << " x" << c.steps);
        TProgressBar bar(nullptr);
        // Position is set last, once the case's range is in place, so the starting position is
        // held to that range.
        bar.Max = c.max;
        bar.Min = c.min;
        bar.Step = c.step;
        bar.Position = c.start;
        for (int i = 0; i < c.steps; ++i) bar.StepIt();
        EXPECT_EQ(bar.Position, c.expected);
    }
}

// A new bar has the range 0..100. Positions outside it are clamped to the nearer end as they are
// set.
TEST(ProgressBar, PositionStaysInTheRange) {
    TProgressBar bar(nullptr);
    bar.Position = 150;
    EXPECT_EQ(bar.Position, 100);
    bar.Position = -3;
    EXPECT_EQ(bar.Position, 0);
    bar.Position = 60;
    bar.Max = 50;
    EXPECT_EQ(bar.Position, 50) << "a smaller range takes the position along";
}

// An empty range is drawn as the stock control draws it: an empty bar, the
// same as position 0 of 0..100. Qt would draw 0..0 as a busy indicator.
TEST(ProgressBar, AnEmptyRangeIsDrawnAsAnEmptyBar) {
    // Builds a freshly shown form holding one bar of the per-step bar's 161 by 19 size and grabs
    // its pixels. Two pictures compare equal only when the bar is drawn identically.
    auto picture = [](int min, int max, int position) {
        TForm form(nullptr);
        TProgressBar bar(&form);
        bar.SetParent(&form);
        bar.SetBounds(0, 0, 161, 19);
        bar.Min = min;
        bar.Max = max;
        bar.Position = position;
        form.Show();
        return vcl::WidgetOf(&bar)->grab().toImage();
    };
    // The reference is position 0 of 0..100, which shows no filled part. It must not be null, or
    // every comparison below would be between empty images.
    const QImage empty = picture(0, 100, 0);
    ASSERT_FALSE(empty.isNull());
    struct Case {
        int min, max, position;
    };
    const Case cases[] = {
        {0, 0, 0},  // a section shorter than one block
        {1, 1, 1},  // the overall bar of a one-block run
        {1, 0, 0},  // the overall bar of 65536 blocks: Max below Min
        {5, 5, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
        EXPECT_EQ(picture(c.min, c.max, c.position), empty);
    }
    // Without this check, a picture that ignored range and position would pass every case above.
    EXPECT_NE(picture(0, 10, 5), empty) << "a bar half way is not empty";
}

// Both buttons have the form as parent, so checking b clears a. Clearing b afterwards is accepted
// and leaves neither button checked.
TEST(RadioButton, CanLoseItsCheckMarkAndChecksExclusively) {
    TForm form(nullptr);
    TRadioButton a(&form), b(&form);
    a.SetParent(&form);
    b.SetParent(&form);
    a.Checked = true;
    b.Checked = true;
    EXPECT_FALSE(a.Checked);
    b.Checked = false;
    EXPECT_FALSE(a.Checked);
    EXPECT_FALSE(b.Checked);
}

TEST(Form, VisibleTellsWhetherTheWindowIsShown) {
    TForm form(nullptr);
    TButton button(&form);
    button.SetParent(&form);
    EXPECT_FALSE(form.Visible);
    // A control's Visible follows its own flag, while the form's follows Show and Close.
    EXPECT_TRUE(button.Visible) << "a control is visible unless hidden, shown form or not";
    form.Show();
    EXPECT_TRUE(form.Visible);
    form.Close();
    EXPECT_FALSE(form.Visible);
}

// Runs `inspect` on the modal dialog the code under test opens next.
void WhenModalOpens(std::function<void(QWidget*)> inspect) {
    // A zero-delay single shot runs the inspector the next time events are processed, which
    // happens inside the modal dialog's own loop once the code under test opens it. The inspector
    // closes the dialog so the opening call can return. A failed ASSERT here leaves only the
    // lambda.
    QTimer::singleShot(0, [inspect] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr);
        inspect(modal);
    });
}

class QtMessageBox : public ::testing::Test {
protected:
    // The owner form is shown so its widget can parent a box. Its Handle is the owner of the first
    // case.
    void SetUp() override {
        form.Caption = AnsiString("owner");
        form.Show();
    }
    TForm form{nullptr};
};

TEST_F(QtMessageBox, ShowsPlainDecodedTextWithIconAndOwner) {
    struct Case {
        HWND owner;
        std::string text, caption;
        UINT type;
        bool owned;
        const char *shown_text, *shown_caption;
        QMessageBox::Icon icon;
    };
    // The first case is owned by the form. The second passes no owner and the third an HWND that
    // is not the form's, so neither of those boxes gets a parent. MB_OK without an icon flag gives
    // no icon.
    const Case cases[] = {
        {form.Handle(), "Please check \"OPTION\" !", "NO UPDATE OPTION", MB_OK | MB_ICONWARNING, true,
         "Please check \"OPTION\" !", "NO UPDATE OPTION", QMessageBox::Warning},
        {nullptr, "<img src=/etc/passwd><b>x</b>", "\x83\x74\x83\x40\x83\x43\x83\x8b [*]", MB_OK | MB_ICONWARNING,
         false, "<img src=/etc/passwd><b>x</b>", "ファイル [*]", QMessageBox::Warning},
        {reinterpret_cast<HWND>(0x1234), "A\xa0" "B", "t", MB_OK, false, "A\xEF\xBF\xBD" "B", "t",
         QMessageBox::NoIcon},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown_text);
        bool seen = false;
        // The inspector checks the box and then clicks OK, so MessageBoxA returns IDOK. `seen`
        // proves that a message box really opened during the call.
        WhenModalOpens([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            seen = true;
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_EQ(box->text(), QString::fromUtf8(c.shown_text));
            // What the title bar shows, with no placeholder taken out.
            EXPECT_EQ(box->windowHandle() ? box->windowHandle()->title() : box->windowTitle(),
                      QString::fromUtf8(c.shown_caption));
            EXPECT_EQ(box->icon(), c.icon);
            EXPECT_EQ(box->parentWidget(), c.owned ? vcl::WidgetOf(&form) : nullptr);
            EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
            box->button(QMessageBox::Ok)->click();
        });
        EXPECT_EQ(MessageBoxA(c.owner, c.text.c_str(), c.caption.c_str(), c.type), IDOK);
        EXPECT_TRUE(seen);
    }
}

// The window is shown, exposed and its pending events processed before the counter is installed,
// so paints from opening the window are not counted.
TEST(QtRedraw, PaintsTheWindowBeforeReturning) {
    TForm form(nullptr);
    TPanel panel(&form);
    panel.SetParent(&form);
    panel.SetBounds(0, 0, 100, 20);
    form.ClientWidth = 120;
    form.ClientHeight = 40;
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(vcl::WidgetOf(&form)));
    QCoreApplication::processEvents();

    struct PaintCounter : QObject {
        int paints = 0;
        // Counts the paint events reaching the panel. Returning false lets each one still be
        // delivered and drawn.
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    vcl::WidgetOf(&panel)->installEventFilter(&counter);
    panel.Caption = AnsiString("Erasing flash memory ...");
    EXPECT_EQ(counter.paints, 0) << "a caption change alone paints later";
    // RDW_UPDATENOW paints the changed panel before RedrawWindow returns, without going back to
    // the event loop.
    RedrawWindow(form.Handle(), nullptr, nullptr, RDW_UPDATENOW);
    EXPECT_GE(counter.paints, 1);
    vcl::WidgetOf(&panel)->removeEventFilter(&counter);
}

TEST(OpenDialog, ShowsTitleAndFiltersAndReturnsTheChosenName) {
    const QString dir = QString::fromUtf8(AMPFLASH_BUILD_DIR);
    TOpenDialog dialog(nullptr);
    dialog.Title = "Select Flash Program File.";
    // Filter pairs a description with its patterns, separated by '|'. Each pair becomes a Qt name
    // filter: the patterns are appended in parentheses and ';' becomes a space. A description that
    // already holds its pattern therefore shows it twice.
    dialog.Filter = "Binary File (*.BIN)|*.BIN|All Files (*.*)|*.*|Images|*.BIN;*.HEX";
    dialog.FileName = "old.BIN";

    WhenModalOpens([&](QWidget* modal) {
        auto* fd = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fd->windowTitle(), QStringLiteral("Select Flash Program File."));
        EXPECT_EQ(fd->nameFilters(), QStringList({QStringLiteral("Binary File (*.BIN) (*.BIN)"),
                                                  QStringLiteral("All Files (*.*) (*.*)"),
                                                  QStringLiteral("Images (*.BIN *.HEX)")}));
        EXPECT_EQ(fd->selectedNameFilter(), QStringLiteral("Binary File (*.BIN)"));
        // The filter list shows the descriptions only.
        auto* combo = fd->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->itemText(0), QStringLiteral("Binary File (*.BIN)"));
        // Choosing the third filter and a name containing a space, then accepting, stands for a
        // user pressing Open.
        fd->selectNameFilter(QStringLiteral("Images (*.BIN *.HEX)"));
        fd->selectFile(dir + QStringLiteral("/new FW.BIN"));
        static_cast<QDialog*>(fd)->accept();  // the Open button
    });
    EXPECT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.FileName, std::string(AMPFLASH_BUILD_DIR) + "/new FW.BIN");
    // FilterIndex counts from 1, so the third filter reads back as 3.
    EXPECT_EQ(dialog.FilterIndex, 3);

    // A rejected dialog makes Execute return false.
    WhenModalOpens([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(dialog.FileName, std::string(AMPFLASH_BUILD_DIR) + "/new FW.BIN") << "a cancel keeps the name";
}

// Each case holds one row naming something the form cannot build. CreateFromDescription must throw
// an Exception whose Message names the problem; returning normally counts as a failure.
TEST(FormDescription, WhatCannotBeBuiltIsRefused) {
    struct Case {
        const char* why;
        TDescribedComponent row;
        const char* message;
    };
    const Case cases[] = {
        {"class", {"TListBox", "List1", "", 0, 0, 10, 10, nullptr, nullptr, 0, {}}, "Class TListBox not found"},
        {"parent", {"TButton", "B", "Nowhere", 0, 0, 10, 10, nullptr, nullptr, 0, {}}, "Parent Nowhere of B not found"},
        {"property", {"TButton", "B", "", 0, 0, 10, 10, nullptr, nullptr, 0, {{"Flat", "True"}}},
         "Property Flat does not exist"},
        {"value", {"TCheckBox", "C", "", 0, 0, 10, 10, nullptr, nullptr, 0, {{"Checked", "yes"}}},
         "Invalid property value yes for Checked"},
        {"handler", {"TButton", "B", "", 0, 0, 10, 10, nullptr, nullptr, 0, {{"OnClick", "Missing"}}},
         "Handler Missing of B not found"},
        {"number", {"TProgressBar", "P", "", 0, 0, 10, 10, nullptr, nullptr, 0, {{"Max", "10x"}}},
         "Invalid property value 10x for Max"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TForm form(nullptr);
        // A description holding only the case's row, with its other parts empty.
        TFormDescription d{{}, nullptr, {c.row}};
        try {
            form.CreateFromDescription(d, {});
            ADD_FAILURE() << "built";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message, c.message);
        }
    }
}

}  // namespace
}  // namespace ampflash::test
