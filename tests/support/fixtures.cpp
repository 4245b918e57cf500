/*
 * Each recorder installs its hook in its constructor and removes it in its destructor, so the hook
 * is active exactly while the recorder exists. Every hook captures `this`, so a recorder must
 * outlive any code that can reach its hook. Form1Test creates and shows a fresh TForm1 for each
 * test and releases the form's handles, its port object and the form itself afterwards.
 */
#include "tests/support/fixtures.h"

#include "app/restart_guard.h"

namespace ampflash::test {

MessageBoxRecorder::MessageBoxRecorder() {
    platform::SetMessageBoxTestHandler([this](const platform::MessageBoxCall& call) {
        calls.push_back(call);
        if (on_box) on_box(call);
        // Every box is answered as if OK were pressed, whatever its style asks for.
        return IDOK;
    });
}

MessageBoxRecorder::~MessageBoxRecorder() { platform::SetMessageBoxTestHandler({}); }

OpenDialogAnswerer::OpenDialogAnswerer() {
    TOpenDialog::SetExecuteHook([this](TOpenDialog& d) {
        opened.push_back({d.Title, d.Filter, d.FileName, d.FilterIndex});
        // With no answer queued the dialog reports cancel and is counted, so a test can assert
        // that `unexpected` stayed 0.
        if (answers_.empty()) {
            ++unexpected;
            return false;
        }
        const auto answer = answers_.front();
        answers_.pop_front();
        // A queued Cancel() is a nullopt: the dialog returns false and FileName keeps the value
        // the dialog opened with.
        if (!answer) return false;
        d.FileName = *answer;
        return true;
    });
}

OpenDialogAnswerer::~OpenDialogAnswerer() { TOpenDialog::SetExecuteHook({}); }

RepaintCounter::RepaintCounter() {
    platform::SetRedrawTestObserver([this](HWND hwnd, UINT flags) {
        calls.push_back({hwnd, flags});
        if (on_repaint) on_repaint(calls.back());
    });
}

RepaintCounter::~RepaintCounter() { platform::SetRedrawTestObserver({}); }

void Form1Test::SetUp() {
    // Nothing of an earlier test's runs: no stop request, no amplifier
    // receiver still taking data.
    app::ClearRunStop();
    app::ForgetDataReceivers();
    form = new TForm1(Application);
    Form1 = form;
    Application->MainForm = form;
    form->Show();
    WaitUntilShown(form);
}

void Form1Test::TearDown() {
    if (!form) return;
    if (form->hCheckFile != INVALID_HANDLE_VALUE) CloseHandle(form->hCheckFile);
    if (form->hWriteFile != INVALID_HANDLE_VALUE) CloseHandle(form->hWriteFile);
    // Comm is deleted only when CommOpen is 1, but the pointer is reset in every case, so the next
    // test starts without one.
    if (form->CommOpen == 1) delete Comm;
    Comm = nullptr;
    delete form;  // also clears Application->MainForm
    form = nullptr;
    Form1 = nullptr;
}

}  // namespace ampflash::test
