// The main window: its state, the rule that enables the controls, the
// user's choice of port and bit rate, the report of every failure, and QUIT.
#include "app/Unit1.h"

#include "app/Unit1_form.h"

TForm1* Form1 = nullptr;
TComm* Comm = nullptr;

namespace {

struct ErrorEntry {
    const char* text;
    const char* caption;
};

// Indexed by the error code that every failing step reports.
constexpr ErrorEntry kErrorTable[] = {
    {"Can not open RS232-C port !", "Communication error"},          // 0
    {"Can not write to RS232-C port !", "Communication error"},      // 1
    {"Check COM-PORT Connection !", "Communication error"},          // 2
    {"Flash memory erase error !", "Flash Memory error"},            // 3
    {"No response from CPU", "Communication error"},                 // 4
    {"No response from CPU(size)", "Communication error"},           // 5
    {"Bad response value (size)", "Communication error"},            // 6
    {"Writing program verify error", "Communication error"},         // 7
    {"Bad response value (End AA)", "Communication error"},          // 8
    {"ReadFile() is failed", "File error"},                          // 9
    {"Comm port read error !", "Comm Port Error"},                   // 10
    {"File Format Error !", "File Error"},                           // 11
    {"Reply data check sum error !", "VERIFY ERROR"},                // 12
    {"Can not negociate with DISPLAY CPU !", "Communication ERROR"},  // 13
    {"Can not negociate with CONTROL CPU !", "Communication ERROR"},  // 14
    {"Can not open file !", "FILE OPEN ERROR"},                      // 15
    {"File format error !", "FILE ERROR"},                           // 16
    {"Please check \"OPTION\" !", "NO UPDATE OPTION"},               // 17
};
constexpr int kErrorCount = static_cast<int>(sizeof kErrorTable / sizeof kErrorTable[0]);
static_assert(kErrorCount == 18);

}  // namespace

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
    CreateForm1Controls(*this);
    CommOpen = 0;
    FileType = kFileTypeNone;
    hWriteFile = INVALID_HANDLE_VALUE;
    hCheckFile = INVALID_HANDLE_VALUE;
    FileInfo = UpdateFileInfo{};
    CheckInfo = UpdateFileInfo{};
}

void TForm1::Repaint() { RedrawWindow(Handle(), nullptr, nullptr, RDW_UPDATENOW); }

void TForm1::EnableControls() {
    Button5->Enabled = true;
    Button7->Enabled = true;
    switch (FileType) {
        case kFileTypePXK4200LM:
            Button6->Enabled = true;
            CheckBox1->Enabled = true;
            CheckBox2->Enabled = true;
            CheckBox3->Enabled = true;  // its check mark is the user's
            break;
        case kFileTypeMQDX318KPZ:
            // This model has no DECODER to write.
            Button6->Enabled = true;
            CheckBox1->Enabled = true;
            CheckBox2->Enabled = true;
            CheckBox3->Enabled = false;
            CheckBox3->Checked = false;
            break;
        default:
            Button6->Enabled = false;
            CheckBox1->Enabled = false;
            CheckBox2->Enabled = false;
            CheckBox3->Enabled = false;
            break;
    }
    Repaint();
}

void TForm1::DisableButtons() {
    Button5->Enabled = false;
    Button6->Enabled = false;
    Button7->Enabled = false;
    Repaint();
}

int TForm1::SelectedPort() {
    if (RadioCom1->Checked) return 0;
    if (RadioCom2->Checked) return 1;
    if (RadioCom3->Checked) return 2;
    return 3;
}

unsigned int TForm1::SelectedBaudRate() {
    if (Radio57600->Checked) return 57600;
    if (Radio38400->Checked) return 38400;
    if (Radio19200->Checked) return 19200;
    return 9600;
}

int TForm1::ReportError(int code) {
    // The box first: until it is confirmed, the window shows where the
    // failure happened.
    if (code >= 0 && code < kErrorCount)
        MessageBoxA(Handle(), kErrorTable[code].text, kErrorTable[code].caption, MB_OK | MB_ICONWARNING);
    ProgressBar1->Position = 0;
    ProgressBar2->Position = 0;
    ProgressBar1->Visible = false;
    if (CommOpen != 0) delete Comm;  // Comm keeps its value; CommOpen guards it
    CommOpen = 0;
    EnableControls();
    return 0;
}

void TForm1::Button7Click(TObject* Sender) {
    (void)Sender;
    // Closing results are of no interest: the program ends.
    if (hCheckFile != INVALID_HANDLE_VALUE) {
        CloseHandle(hCheckFile);
        hCheckFile = INVALID_HANDLE_VALUE;
    }
    if (hWriteFile != INVALID_HANDLE_VALUE) {
        CloseHandle(hWriteFile);
        hWriteFile = INVALID_HANDLE_VALUE;
    }
    if (CommOpen == 1) {
        delete Comm;
        // Should the window stay (its close refused), nothing may destroy
        // the port object a second time.
        CommOpen = 0;
    }
    Close();
}
