// The main window as it opens: layout, texts, states and own fields.
#include <QAbstractButton>
#include <QApplication>
#include <QScreen>
#include <QFontInfo>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QToolTip>
#include <cstring>

#include "tests/app/window_helpers.h"

namespace ampflash::test {
namespace {

// One expected control: its name, the name of the control holding it, its bounds in design pixels,
// and the hint its tooltip shows.
struct Row {
    const char* name;
    const char* parent;  // "" = the window
    int left, top, width, height;
    const char* hint;    // "" = none
};

// The layout at 120 pixels per inch.
const Row kLayout[] = {
    {"Panel1", "", 0, 5, 404, 30, "Writing File Information"},
    {"ProgressBar2", "", 8, 40, 393, 20, "Progress Bar"},
    {"GroupBox1", "", 8, 72, 121, 137, "Choose RS232-C Port Number"},
    {"RadioCom1", "GroupBox1", 20, 20, 85, 21, "Port No.1"},
    {"RadioCom2", "GroupBox1", 20, 50, 85, 21, "Port No.2"},
    {"RadioCom3", "GroupBox1", 20, 80, 85, 21, "Port No.3"},
    {"RadioCom4", "GroupBox1", 20, 110, 85, 21, "Port No.4"},
    {"GroupBox2", "", 144, 72, 121, 137, "Choose Communication Speed"},
    {"Radio57600", "GroupBox2", 20, 18, 93, 21, ""},
    {"Radio38400", "GroupBox2", 20, 48, 93, 21, ""},
    {"Radio19200", "GroupBox2", 20, 78, 93, 21, ""},
    {"Radio9600", "GroupBox2", 20, 108, 93, 21, ""},
    {"GroupBox3", "", 280, 72, 121, 137, "Writing Options"},
    {"CheckBox1", "GroupBox3", 16, 33, 97, 20, "Enable DISPLAY Writing"},
    {"CheckBox2", "GroupBox3", 16, 64, 97, 21, "Enable CONTROL Writing"},
    {"CheckBox3", "GroupBox3", 16, 96, 97, 22, "Enable DECODER Writing"},
    {"Button5", "", 16, 224, 105, 25, "Choose Update Data File"},
    {"Button6", "", 153, 224, 105, 25, "Start Writing ..."},
    {"Button7", "", 288, 224, 105, 25, "Close Writer Program"},
    {"StatusBar1", "", 0, 265, 408, 30, "Status Display"},
    {"ProgressBar1", "", 240, 272, 161, 19, ""},
};

// What the mouse resting on `w` shows as tooltip ("" for nothing new).
QString ToolTipShownFor(QWidget* w) {
    // A sentinel tooltip goes up first, so a tooltip still showing from an earlier widget is not
    // taken for this one's. The help event is aimed at the widget's centre. If the text is still
    // the sentinel afterwards, the widget showed no tooltip of its own.
    const QString sentinel = QStringLiteral("(earlier tooltip)");
    QToolTip::showText(QPoint(0, 0), sentinel);
    QHelpEvent help(QEvent::ToolTip, w->rect().center(), w->mapToGlobal(w->rect().center()));
    QCoreApplication::sendEvent(w, &help);
    return QToolTip::text() == sentinel ? QString() : QToolTip::text();
}

using WindowState = Form1Test;

TEST_F(WindowState, WindowIsFixedCentredAndCaptioned) {
    QWidget* w = vcl::WidgetOf(form);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("VARN AV-AMP FLASH WRITER  Ver 0.4"));
    // The window is 408 by 295 design pixels. Setting the minimum size equal to the maximum is how
    // Qt keeps it from being resized.
    EXPECT_EQ(w->size(), QSize(Scaled(408), Scaled(295)));
    EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "the border is not sizeable";
    EXPECT_TRUE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(w->windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(w->windowIcon().isNull());
    // The centre may be one pixel off, because an odd difference between window and screen cannot
    // be split evenly.
    const QRect screen = w->screen()->availableGeometry();
    EXPECT_LE(std::abs(w->geometry().center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(w->geometry().center().y() - screen.center().y()), 1);

    // "MS PGothic" 15 px at 120 dpi, drawn with its metric twin.
    const QFontInfo font(vcl::WidgetOf(form->RadioCom1)->font());
    EXPECT_EQ(font.family(), QStringLiteral("IPAPGothic"));
    EXPECT_EQ(font.pixelSize(), Scaled(15));
}

TEST_F(WindowState, EveryControlSitsWhereTheLayoutPutsIt) {
    for (const Row& row : kLayout) {
        SCOPED_TRACE(row.name);
        auto* c = form->Find<TControl>(row.name);
        ASSERT_NE(c, nullptr);
        QWidget* parent = *row.parent ? vcl::WidgetOf(form->Find<TControl>(row.parent)) : vcl::WidgetOf(form);
        EXPECT_EQ(vcl::WidgetOf(c)->parentWidget(), parent);
        // Both edges are scaled, as the framework does.
        const QRect expected(Scaled(row.left), Scaled(row.top), Scaled(row.left + row.width) - Scaled(row.left),
                             Scaled(row.top + row.height) - Scaled(row.top));
        // Scaling both edges and taking the difference can differ from scaling the width. At 144
        // dpi, ProgressBar2's left edge 8 maps to 10 and its right edge 401 maps to 481, a width
        // of 471, whereas Scaled(393) gives 472.
        EXPECT_EQ(vcl::WidgetOf(c)->geometry(), expected);
        EXPECT_EQ(ToolTipShownFor(vcl::WidgetOf(c)), QString::fromUtf8(row.hint));
    }
    // The per-step bar is drawn over the status line.
    const QObjectList& z = vcl::WidgetOf(form)->children();
    // A widget's children list follows the stacking order from bottom to top, so a child with a
    // later index is drawn over one with an earlier index.
    EXPECT_GT(z.indexOf(vcl::WidgetOf(form->ProgressBar1)), z.indexOf(vcl::WidgetOf(form->StatusBar1)));
}

TEST_F(WindowState, TextsAndStatesAtStart) {
    // Panel1 is drawn by a centred QLabel.
    EXPECT_EQ(static_cast<QLabel*>(vcl::WidgetOf(form->Panel1))->text(), QStringLiteral("( No file selected )"));
    EXPECT_EQ(static_cast<QLabel*>(vcl::WidgetOf(form->Panel1))->alignment(), Qt::AlignCenter);
    // SimpleText keeps the bytes, and the status bar shows them through a QLabel child.
    EXPECT_EQ(form->StatusBar1->SimpleText.get(), "Press \"FILE SELECT\" to select the file.");
    EXPECT_EQ(vcl::WidgetOf(form->StatusBar1)->findChild<QLabel*>()->text(),
              QStringLiteral("Press \"FILE SELECT\" to select the file."));
    EXPECT_EQ(static_cast<QGroupBox*>(vcl::WidgetOf(form->GroupBox1))->title(), QStringLiteral("COM PORT No."));
    EXPECT_EQ(static_cast<QGroupBox*>(vcl::WidgetOf(form->GroupBox2))->title(), QStringLiteral("BAUD RATE"));
    EXPECT_EQ(static_cast<QGroupBox*>(vcl::WidgetOf(form->GroupBox3))->title(), QStringLiteral("OPTION"));

    struct Button {
        TButtonControl* control;
        const char* text;
        bool checked, enabled;
    };
    // '&' marks the access key and stays in the Qt text, since Qt reads it the same way. The three
    // options start checked but disabled, and so does START.
    const Button buttons[] = {
        {form->RadioCom1, "COM&1", true, true},        {form->RadioCom2, "COM&2", false, true},
        {form->RadioCom3, "COM&3", false, true},       {form->RadioCom4, "COM&4", false, true},
        {form->Radio57600, "57600bps", true, true},    {form->Radio38400, "38400bps", false, true},
        {form->Radio19200, "19200bps", false, true},   {form->Radio9600, "9600bps", false, true},
        {form->CheckBox1, "DISPLAY", true, false},     {form->CheckBox2, "CONTROL", true, false},
        {form->CheckBox3, "DECODER", true, false},     {form->Button5, "&FILE SELECT", false, true},
        {form->Button6, "&START", false, false},       {form->Button7, "&QUIT", false, true},
    };
    for (const Button& b : buttons) {
        SCOPED_TRACE(b.text);
        auto* w = static_cast<QAbstractButton*>(vcl::WidgetOf(b.control));
        EXPECT_EQ(w->text(), QString::fromUtf8(b.text));
        EXPECT_EQ(w->isChecked(), b.checked);
        EXPECT_EQ(w->isEnabled(), b.enabled);
    }
    EXPECT_TRUE(form->Button5->Default);
    EXPECT_TRUE(form->Button7->Cancel);

    // The per-step bar starts hidden, both in the control's flag and in its widget, while the
    // overall bar is shown. Both bars start at 0 in 0..100.
    EXPECT_FALSE(form->ProgressBar1->Visible);
    EXPECT_FALSE(vcl::WidgetOf(form->ProgressBar1)->isVisible());
    EXPECT_TRUE(vcl::WidgetOf(form->ProgressBar2)->isVisible());
    for (TProgressBar* bar : {form->ProgressBar1, form->ProgressBar2}) {
        EXPECT_EQ(bar->Min, 0);
        EXPECT_EQ(bar->Max, 100);
        EXPECT_EQ(bar->Position, 0);
    }
    EXPECT_EQ(form->OpenDialog1->Title, "Select Flash Program File.");
    EXPECT_EQ(form->OpenDialog1->Filter, "Binary File (*.BIN)|*.BIN|All Files (*.*)|*.*");
    EXPECT_EQ(form->OpenDialog1->FilterIndex, 1);
}

// The handles start as INVALID_HANDLE_VALUE, not 0. Both info structures are compared byte for
// byte with a value-initialized one.
TEST_F(WindowState, OwnFieldsStartEmpty) {
    EXPECT_EQ(form->CommOpen, 0);
    EXPECT_EQ(form->FileType, 0);
    EXPECT_EQ(form->hWriteFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(form->hCheckFile, INVALID_HANDLE_VALUE);
    const UpdateFileInfo zero{};
    EXPECT_EQ(std::memcmp(&form->FileInfo, &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&form->CheckInfo, &zero, sizeof zero), 0);
}

TEST_F(WindowState, TabMovesThroughTheControlsInTheLayoutsOrder) {
    // Each parent's controls by tab order, a group box's contents in its
    // place. Controls that take no focus (bars, panel, group boxes) have no
    // place in the chain.
    const TControl* expected[] = {
        form->RadioCom1,  form->RadioCom2,  form->RadioCom3,  form->RadioCom4, form->Radio38400,
        form->Radio19200, form->Radio9600,  form->Radio57600, form->CheckBox1, form->CheckBox2,
        form->CheckBox3,  form->Button5,    form->Button6,    form->Button7,   form->RadioCom1,
    };
    // Only buttons take part in the chain being checked.
    auto focusable = [](QWidget* w) {
        return qobject_cast<QAbstractButton*>(w) != nullptr;
    };
    // The walk starts at the first port button. Within its group, Radio57600 comes after Radio9600
    // even though it sits at the top. The last entry, the first button again, checks that the
    // chain wraps round after QUIT.
    QWidget* w = vcl::WidgetOf(expected[0]);
    for (size_t i = 1; i < std::size(expected); ++i) {
        // The do-while steps past every widget that is not a button, and it always moves at least
        // once so the widget just matched is not matched again.
        do w = w->nextInFocusChain();
        while (!focusable(w));
        EXPECT_EQ(w, vcl::WidgetOf(expected[i])) << "position " << i << ": " << qPrintable(w->objectName());
    }
    // The window opens with the focus on the checked port, not on a button.
    EXPECT_EQ(QApplication::focusWidget(), vcl::WidgetOf(form->RadioCom1));
}

// Each case sets raw bytes as Panel1's caption, then checks the label's text, its plain-text
// format, and that the caption still holds the same bytes. Bytes that form no character, including
// a lead byte at the very end, become the replacement character. Text that looks like markup is
// shown as it is.
TEST_F(WindowState, ScreenTextsAreDecodedAsCp932AndNeverMarkup) {
    struct Case {
        const char* bytes;
        const char* shown;  // UTF-8
    };
    const Case cases[] = {
        {"\x83\x74\x83\x40\x81\x5b\x83\x80", "ファーム"},           // katakana
        {"\x87\x40\x87\x41", "①②"},                              // NEC row 13
        {"\xfa\x40", "ⅰ"},                                        // IBM extension
        {"\xb1\xb2", "ｱｲ"},                                        // half-width katakana
        {"A\xa0Z", "A\xEF\xBF\xBDZ"},                               // unassigned byte
        {"AB\x82", "AB\xEF\xBF\xBD"},                               // cut two-byte character
        {"<img src=/etc/passwd>", "<img src=/etc/passwd>"},         // markup stays text
    };
    auto* label = static_cast<QLabel*>(vcl::WidgetOf(form->Panel1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        form->Panel1->Caption = AnsiString(c.bytes);
        EXPECT_EQ(label->text(), QString::fromUtf8(c.shown));
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(form->Panel1->Caption.get(), c.bytes) << "the caption keeps its bytes";
    }
    // A caption ends at its first NUL, like the C string it is.
    form->Panel1->Caption = AnsiString("TITLE\0garbage", 13);
    EXPECT_EQ(label->text(), QStringLiteral("TITLE"));
}

}  // namespace
}  // namespace ampflash::test
