// Shared test fixtures for the window and everything that runs inside it.
//
// The test main (test_main.cpp) puts Qt on the offscreen platform unless
// QT_QPA_PLATFORM is set, creates the QApplication and initialises the
// global TApplication (`Application`): the Qt message boxes and repaints are
// installed, so a test that records nothing would block on a real box.
//
//   MessageBoxRecorder   records every MessageBoxA (owner, text, caption,
//                        style) and answers IDOK at once; `on_box` runs while
//                        the "box is shown", to look at the window then.
//   OpenDialogAnswerer   answers TOpenDialog::Execute: queue Choose(path) or
//                        Cancel() per expected dialog; records the title,
//                        filter and file name each dialog was opened with. An
//                        unexpected dialog is answered with cancel and counted.
//   RepaintCounter       sees every RedrawWindow (handle, flags); `on_repaint`
//                        runs at each, to sample the window mid-operation.
//   Form1Test            gtest fixture: a fresh, shown TForm1 in `form` (also
//                        the global Form1 and Application->MainForm) with a
//                        MessageBoxRecorder in `boxes`; at the end it closes
//                        the form's handles, destroys a port object left open
//                        (CommOpen 1) and the form.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "platform/win32/ui_hooks.h"

namespace ampflash::test {

class MessageBoxRecorder {
public:
    MessageBoxRecorder();
    ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    std::vector<platform::MessageBoxCall> calls;
    std::function<void(const platform::MessageBoxCall&)> on_box;
};

class OpenDialogAnswerer {
public:
    OpenDialogAnswerer();
    ~OpenDialogAnswerer();
    OpenDialogAnswerer(const OpenDialogAnswerer&) = delete;
    OpenDialogAnswerer& operator=(const OpenDialogAnswerer&) = delete;

    // The next dialog chooses `path` (the bytes FileName gets).
    void Choose(const std::string& path) { answers_.push_back(path); }
    // The next dialog is cancelled.
    void Cancel() { answers_.push_back(std::nullopt); }

    struct Opened {
        std::string title;
        std::string filter;
        std::string file_name;  // FileName when the dialog opened
        int filter_index;
    };
    std::vector<Opened> opened;
    int unexpected = 0;  // dialogs opened with no answer queued (cancelled)

private:
    std::deque<std::optional<std::string>> answers_;
};

class RepaintCounter {
public:
    RepaintCounter();
    ~RepaintCounter();
    RepaintCounter(const RepaintCounter&) = delete;
    RepaintCounter& operator=(const RepaintCounter&) = delete;

    struct Call {
        HWND hwnd;
        UINT flags;
    };
    std::vector<Call> calls;
    std::function<void(const Call&)> on_repaint;
    int Count() const { return static_cast<int>(calls.size()); }
};

class Form1Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TForm1* form = nullptr;
    MessageBoxRecorder boxes;
};

// Returns once the shown `form` is on screen and active, or fails the test
// (one file per window toolkit: form_shown_qt.cpp, win32/form_shown_win32.cpp).
void WaitUntilShown(TForm1* form);

// Lets queued Qt events run for `ms` milliseconds.
void ProcessEventsFor(int ms);

}  // namespace ampflash::test
