// TForm1's form description: the layout of the main window as data, and the
// binding of its controls and click handlers by name.
#include "app/Unit1_form.h"

#include "app/Unit1.h"

namespace {

// The window icon: a flash chip.
const char* const kIconXpm[] = {
    "32 32 5 1",
    ". c None",
    "b c #1F3A7A",
    "k c #202020",
    "w c #D0D0D0",
    "y c #FFD21F",
    "................................",
    "..bbbbbbbbbbbbbbbbbbbbbbbbbbbb..",
    ".bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.",
    ".bbbbbbbbwbbwbbwbbwbbwbbbbbbbbb.",
    ".bbbbbbbbwbbwbbwbbwbbwbbbbbbbbb.",
    ".bbbbbbbbwbbwbbwbbwbbwbbbbbbbbb.",
    ".bbbbbbbbwbbwbbwbbwbbwbbbbbbbbb.",
    ".bbbbbbbbwbbwbbwbbwbbwbbbbbbbbb.",
    ".bbbbbbbkkkkkkkkkkykkkkkbbbbbbb.",
    ".bbwwwwwkkkkkkkkkkykkkkkwwwwwbb.",
    ".bbbbbbbkkkkkkkkkykkkkkkbbbbbbb.",
    ".bbbbbbbkkkkkkkkyykkkkkkbbbbbbb.",
    ".bbwwwwwkkkkkkkyykkkkkkkwwwwwbb.",
    ".bbbbbbbkkkkkkyyykkkkkkkbbbbbbb.",
    ".bbbbbbbkkkkkyyyyyyykkkkbbbbbbb.",
    ".bbwwwwwkkkkyyyyyyyykkkkwwwwwbb.",
    ".bbbbbbbkkkkkkkyyyykkkkkbbbbbbb.",
    ".bbbbbbbkkkkkkkyyykkkkkkbbbbbbb.",
    ".bbwwwwwkkkkkkkyykkkkkkkwwwwwbb.",
    ".bbbbbbbkkkkkkkyykkkkkkkbbbbbbb.",
    ".bbbbbbbkkkkkkyykkkkkkkkbbbbbbb.",
    ".bbwwwwwkkkkkkykkkkkkkkkwwwwwbb.",
    ".bbbbbbbkkkkkkkkkkkkkkkkbbbbbbb.",
    ".bbbbbbbkkkkkkkkkkkkkkkkbbbbbbb.",
    ".bbbbbbbbwbbwbbwbbwbbwbbbbbbbbb.",
    ".bbbbbbbbwbbwbbwbbwbbwbbbbbbbbb.",
    ".bbbbbbbbwbbwbbwbbwbbwbbbbbbbbb.",
    ".bbbbbbbbwbbwbbwbbwbbwbbbbbbbbb.",
    ".bbbbbbbbwbbwbbwbbwbbwbbbbbbbbb.",
    ".bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.",
    "..bbbbbbbbbbbbbbbbbbbbbbbbbbbb..",
    "................................"
};

// "ＭＳ Ｐゴシック" in CP932, like every text of the form.
constexpr const char* kFontName = "\x82\x6c\x82\x72 \x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e";

// Positions and sizes at 120 pixels per inch, relative to the parent's
// client area; the form scales them to the screen. A later row is drawn over
// an earlier one: ProgressBar1 lies over the right of the status line.
const TFormDescription kForm1 = {
    {
        {"Caption", "VARN AV-AMP FLASH WRITER  Ver 0.4"},
        {"PixelsPerInch", "120"},
        {"ClientWidth", "408"},
        {"ClientHeight", "295"},
        {"BorderStyle", "bsSingle"},
        {"BorderIcons", "biSystemMenu,biMinimize"},
        {"Position", "poScreenCenter"},
        {"Font.Charset", "SHIFTJIS_CHARSET"},
        {"Font.Height", "-15"},
        {"Font.Name", kFontName},
    },
    kIconXpm,
    {
        // class, name, parent, left, top, width, height, caption, hint, tab order, state
        {"TPanel", "Panel1", "", 0, 5, 404, 30, "( No file selected )", "Writing File Information", 3,
         {{"BevelOuter", "bvNone"}, {"Alignment", "taCenter"}}},
        {"TProgressBar", "ProgressBar2", "", 8, 40, 393, 20, nullptr, "Progress Bar", 9,
         {{"Min", "0"}, {"Max", "100"}, {"Position", "0"}}},
        {"TGroupBox", "GroupBox1", "", 8, 72, 121, 137, "COM PORT No.", "Choose RS232-C Port Number", 0, {}},
        {"TRadioButton", "RadioCom1", "GroupBox1", 20, 20, 85, 21, "COM&1", "Port No.1", 0, {{"Checked", "True"}}},
        {"TRadioButton", "RadioCom2", "GroupBox1", 20, 50, 85, 21, "COM&2", "Port No.2", 1, {}},
        {"TRadioButton", "RadioCom3", "GroupBox1", 20, 80, 85, 21, "COM&3", "Port No.3", 2, {}},
        {"TRadioButton", "RadioCom4", "GroupBox1", 20, 110, 85, 21, "COM&4", "Port No.4", 3, {}},
        {"TGroupBox", "GroupBox2", "", 144, 72, 121, 137, "BAUD RATE", "Choose Communication Speed", 1, {}},
        {"TRadioButton", "Radio57600", "GroupBox2", 20, 18, 93, 21, "57600bps", nullptr, 3, {{"Checked", "True"}}},
        {"TRadioButton", "Radio38400", "GroupBox2", 20, 48, 93, 21, "38400bps", nullptr, 0, {}},
        {"TRadioButton", "Radio19200", "GroupBox2", 20, 78, 93, 21, "19200bps", nullptr, 1, {}},
        {"TRadioButton", "Radio9600", "GroupBox2", 20, 108, 93, 21, "9600bps", nullptr, 2, {}},
        {"TGroupBox", "GroupBox3", "", 280, 72, 121, 137, "OPTION", "Writing Options", 5, {}},
        {"TCheckBox", "CheckBox1", "GroupBox3", 16, 33, 97, 20, "DISPLAY", "Enable DISPLAY Writing", 0,
         {{"Checked", "True"}, {"Enabled", "False"}}},
        {"TCheckBox", "CheckBox2", "GroupBox3", 16, 64, 97, 21, "CONTROL", "Enable CONTROL Writing", 1,
         {{"Checked", "True"}, {"Enabled", "False"}}},
        {"TCheckBox", "CheckBox3", "GroupBox3", 16, 96, 97, 22, "DECODER", "Enable DECODER Writing", 2,
         {{"Checked", "True"}, {"Enabled", "False"}}},
        {"TButton", "Button5", "", 16, 224, 105, 25, "&FILE SELECT", "Choose Update Data File", 6,
         {{"Default", "True"}, {"OnClick", "Button5Click"}}},
        {"TButton", "Button6", "", 153, 224, 105, 25, "&START", "Start Writing ...", 7,
         {{"Enabled", "False"}, {"OnClick", "Button6Click"}}},
        {"TButton", "Button7", "", 288, 224, 105, 25, "&QUIT", "Close Writer Program", 8,
         {{"Cancel", "True"}, {"OnClick", "Button7Click"}}},
        {"TStatusBar", "StatusBar1", "", 0, 265, 408, 30, nullptr, "Status Display", -1,
         {{"Align", "alBottom"},
          {"SimplePanel", "True"},
          {"SizeGrip", "False"},
          {"SimpleText", "Press \"FILE SELECT\" to select the file."}}},
        {"TProgressBar", "ProgressBar1", "", 240, 272, 161, 19, nullptr, nullptr, 2,
         {{"Visible", "False"}, {"Min", "0"}, {"Max", "100"}}},
        {"TOpenDialog", "OpenDialog1", "", 0, 0, 0, 0, nullptr, nullptr, -1,
         {{"Title", "Select Flash Program File."},
          {"Filter", "Binary File (*.BIN)|*.BIN|All Files (*.*)|*.*"},
          {"FilterIndex", "1"}}},
    },
};

}  // namespace

void CreateForm1Controls(TForm1& form) {
    form.CreateFromDescription(kForm1, {
                                           {"Button5Click", [&form](TObject* s) { form.Button5Click(s); }},
                                           {"Button6Click", [&form](TObject* s) { form.Button6Click(s); }},
                                           {"Button7Click", [&form](TObject* s) { form.Button7Click(s); }},
                                       });
    // The published fields, in their declared order.
    form.Bind(form.GroupBox1, "GroupBox1");
    form.Bind(form.GroupBox2, "GroupBox2");
    form.Bind(form.GroupBox3, "GroupBox3");
    form.Bind(form.RadioCom1, "RadioCom1");
    form.Bind(form.RadioCom2, "RadioCom2");
    form.Bind(form.RadioCom3, "RadioCom3");
    form.Bind(form.RadioCom4, "RadioCom4");
    form.Bind(form.Radio57600, "Radio57600");
    form.Bind(form.Radio38400, "Radio38400");
    form.Bind(form.Radio19200, "Radio19200");
    form.Bind(form.Radio9600, "Radio9600");
    form.Bind(form.ProgressBar1, "ProgressBar1");
    form.Bind(form.ProgressBar2, "ProgressBar2");
    form.Bind(form.StatusBar1, "StatusBar1");
    form.Bind(form.OpenDialog1, "OpenDialog1");
    form.Bind(form.Panel1, "Panel1");
    form.Bind(form.CheckBox1, "CheckBox1");
    form.Bind(form.CheckBox2, "CheckBox2");
    form.Bind(form.CheckBox3, "CheckBox3");
    form.Bind(form.Button5, "Button5");
    form.Bind(form.Button6, "Button6");
    form.Bind(form.Button7, "Button7");
}
