// The main window: its state, the rule that enables the controls, the
// user's choice of port and bit rate, the report of every failure, and QUIT.
#include "app/Unit1.h"

#include "app/error_table.h"
#include "app/Unit1_form.h"

TForm1* Form1 = nullptr;
TComm* Comm = nullptr;

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
    CreateForm1Controls(*this);
    CommOpen = 0;
    FileType = kFileTypeNone;
    hWriteFile = INVALID_HANDLE_VALUE;
    hCheckFile = INVALID_HANDLE_VALUE;
    FileInfo = UpdateFileInfo{};
    CheckInfo = UpdateFileInfo{};
}

void TForm1::ShowStepBar(int max) {
    ProgressBar1->Visible = true;
    ProgressBar1->Min = 0;
    ProgressBar1->Max = max;
    ProgressBar1->Step = 1;
}

void TForm1::SetStepBar(int position) {
    ProgressBar1->Position = position;
    Run.StepBar(ProgressBar1->Position, ProgressBar1->Max);
}

void TForm1::StepBarIt() {
    ProgressBar1->StepIt();
    Run.StepBar(ProgressBar1->Position, ProgressBar1->Max);
}

void TForm1::ShowStatus(const char* text) {
    StatusBar1->SimpleText = text;
    Run.StepShown(text);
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
    if (code >= 0 && code < kErrorCount) Run.Failed(code, kErrorTable[code].text, kErrorTable[code].caption);
    else Run.Failed(code);
    ResetAfterRun();
    return 0;
}

int TForm1::StopRun() {
    Run.Interrupted(app::RunStopSignal());
    ResetAfterRun();
    return 0;
}

int TForm1::KeepRunning() {
    if (!Run.running() || !app::RunStopRequested()) return 1;
    return StopRun();
}

int TForm1::BeginStep(app::RunStep step) {
    Run.EnterStep(step);
    return KeepRunning();
}

void TForm1::ResetAfterRun() {
    ProgressBar1->Position = 0;
    ProgressBar2->Position = 0;
    ProgressBar1->Visible = false;
    if (CommOpen != 0) delete Comm;  // Comm keeps its value; CommOpen guards it
    CommOpen = 0;
    EnableControls();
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
