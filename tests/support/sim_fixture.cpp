/*
 * Extends Form1Test so that the window talks to a simulated amplifier registered under a per-test
 * name, with COM1 pointed at that name through the environment. SetUp must run before anything
 * else here, because Snapshot reads `form` and the transcript helpers read `amp`. ToAmp, ToHost,
 * PortSessions and Breaks each scan the amplifier's transcript and keep only one kind of record.
 * Repaints, message boxes and watched Win32 calls each add a Snapshot of the window to their own
 * vector. TearDown undoes SetUp in reverse order and deletes every update file written by
 * AcceptFile.
 */
#include "tests/support/sim_fixture.h"

#include "app/restart_guard.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "amplifier/sim_device.h"
#include "platform/win32/call_hooks.h"
#include "tests/support/portable/environment.h"

namespace ampflash::test {

namespace {

// Counts set-ups in this process. Together with the process id it makes every amplifier name
// unique; for example, the third test in process 4242 gets "proto-4242-3".
std::atomic<int> g_serial{0};

// The window's error table as the user must see it (written out here, not
// taken from the program, so that a changed text fails a test).
const ErrorBox kBoxes[] = {
    {"Can not open RS232-C port !", "Communication error"},
    {"Can not write to RS232-C port !", "Communication error"},
    {"Check COM-PORT Connection !", "Communication error"},
    {"Flash memory erase error !", "Flash Memory error"},
    {"No response from CPU", "Communication error"},
    {"No response from CPU(size)", "Communication error"},
    {"Bad response value (size)", "Communication error"},
    {"Writing program verify error", "Communication error"},
    {"Bad response value (End AA)", "Communication error"},
    {"ReadFile() is failed", "File error"},
    {"Comm port read error !", "Comm Port Error"},
    {"File Format Error !", "File Error"},
    {"Reply data check sum error !", "VERIFY ERROR"},
    {"Can not negociate with DISPLAY CPU !", "Communication ERROR"},
    {"Can not negociate with CONTROL CPU !", "Communication ERROR"},
    {"Can not open file !", "FILE OPEN ERROR"},
    {"File format error !", "FILE ERROR"},
    {"Please check \"OPTION\" !", "NO UPDATE OPTION"},
};

}  // namespace

ErrorBox Box(int code) {
    // A code outside the table returns an empty text and caption, so the table is never read out
    // of bounds.
    if (code < 0 || code >= static_cast<int>(std::size(kBoxes))) return {};
    return kBoxes[code];
}

void SimFormTest::SetUp() {
    Form1Test::SetUp();
    // If the form failed to show, the test is already over, and no simulation is set up.
    if (HasFatalFailure()) return;

    // Records whether AMPFLASH_COM1 was set, and its previous value, so TearDown can restore that
    // exact state.
    const char* old = std::getenv("AMPFLASH_COM1");
    had_com1_ = old != nullptr;
    if (old) old_com1_ = old;

    platform::ClearWin32CallHooks();
    amplifier::RegisterSimScheme();
    sim_name_ = "proto-" + std::to_string(::getpid()) + "-" + std::to_string(++g_serial);
    port_name = "sim:" + sim_name_;
    SetEnvironment("AMPFLASH_COM1", port_name);
    StartAmplifier();

    // These callbacks are installed last, so repaints and boxes that occur during set-up do not
    // add samples.
    repaints.on_repaint = [this](const RepaintCounter::Call&) { samples.push_back(Snapshot()); };
    boxes.on_box = [this](const platform::MessageBoxCall&) { at_box.push_back(Snapshot()); };
}

void SimFormTest::TearDown() {
    // Both callbacks call Snapshot, which reads `form`, so they must be cleared before
    // Form1Test::TearDown deletes the form.
    repaints.on_repaint = nullptr;
    boxes.on_box = nullptr;
    platform::ClearWin32CallHooks();
    Form1Test::TearDown();  // closes the file and a port object still open
    // The sim name is unregistered only after the port object, which could still reach it, has
    // been deleted.
    amplifier::SetSimAmplifier(sim_name_, nullptr);
    if (had_com1_)
        SetEnvironment("AMPFLASH_COM1", old_com1_);
    else
        UnsetEnvironment("AMPFLASH_COM1");
    // Removal errors are ignored, so a file that is already gone does not fail the test.
    for (const std::string& path : file_paths_) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
}

void SimFormTest::StartAmplifier(amplifier::Config config) {
    // A new amplifier runs no write program of an earlier one.
    app::ForgetDataReceivers();
    // The amplifier starts at the clock's current virtual time, so its transcript times share one
    // scale with Now().
    amp = std::make_shared<amplifier::Amplifier>(std::move(config), Now());
    amplifier::SetSimAmplifier(sim_name_, amp);
}

void SimFormTest::AcceptFile(const updatefile::UpdateFileBuilder& b) {
    // A new file each time: the accepted one stays open, unshared, until
    // FILE SELECT has checked the next.
    const std::string path = (std::filesystem::temp_directory_path() /
                              (sim_name_ + "-" + std::to_string(file_paths_.size()) + ".BIN"))
                                 .string();
    file_paths_.push_back(path);
    // The test fails unless Save returns an empty string.
    ASSERT_EQ(b.Save(path), "");
    dialogs.Choose(path);
    form->Button5Click(form->Button5);
    ASSERT_NE(form->FileType, 0) << "the update file was refused";
    ASSERT_NE(form->hWriteFile, INVALID_HANDLE_VALUE);
}

void SimFormTest::SeekToSection(int target) {
    const UpdateFileInfo& info = form->FileInfo;
    // Target 0 selects the display section and 1 the control section; every other value selects
    // the decoder section.
    const long start = target == 0 ? info.DisplayStart : target == 1 ? info.ControlStart : info.DecoderStart;
    // SetFilePointer returns the new position, so the test fails unless the pointer landed exactly
    // on the section start.
    ASSERT_EQ(SetFilePointer(form->hWriteFile, start, nullptr, FILE_BEGIN), static_cast<DWORD>(start));
}

Traffic SimFormTest::ToAmp(Micros since) const {
    Traffic t;
    for (const amplifier::LineRecord& r : amp->transcript())
        if (r.kind == amplifier::LineRecord::Kind::kToAmp && r.time > since) {
            t.bytes.push_back(r.sent);
            t.times.push_back(r.time);
        }
    return t;
}

Traffic SimFormTest::ToHost(Micros since) const {
    Traffic t;
    for (const amplifier::LineRecord& r : amp->transcript())
        if (r.kind == amplifier::LineRecord::Kind::kToHost && r.time > since) {
            t.bytes.push_back(r.seen);
            t.times.push_back(r.time);
        }
    return t;
}

void SimFormTest::WatchCalls(std::vector<std::string> functions) {
    platform::SetWin32CallObserver([this, functions](const std::string& f, HANDLE h) {
        if (std::find(functions.begin(), functions.end(), f) != functions.end()) calls.push_back({f, h, Snapshot()});
    });
}

std::vector<PortSession> SimFormTest::PortSessions() const {
    // Opening raises DTR (the device, then Open's own SETDTR: two records);
    // closing drops it once.
    std::vector<PortSession> sessions;
    // Tracks the line's DTR state. A raise while DTR is already up, such as Open's second raise,
    // is ignored, and so is a drop while it is already down.
    bool dtr = false;
    for (const amplifier::LineRecord& r : amp->transcript()) {
        if (r.kind != amplifier::LineRecord::Kind::kDtr) continue;
        if (r.on && !dtr) sessions.push_back({r.time, -1});
        // Only a drop that follows a raise closes a session, so back() always exists at that
        // point.
        if (!r.on && dtr) sessions.back().closed = r.time;
        dtr = r.on;
    }
    return sessions;
}

std::vector<Micros> SimFormTest::Breaks() const {
    std::vector<Micros> t;
    for (const amplifier::LineRecord& r : amp->transcript())
        if (r.kind == amplifier::LineRecord::Kind::kBreak && r.on) t.push_back(r.time);
    return t;
}

Sample SimFormTest::Snapshot() {
    Sample s;
    s.time = Now();
    s.bar1 = form->ProgressBar1->Position;
    s.bar1_min = form->ProgressBar1->Min;
    s.bar1_max = form->ProgressBar1->Max;
    s.bar1_step = form->ProgressBar1->Step;
    s.bar1_visible = form->ProgressBar1->Visible;
    s.bar2 = form->ProgressBar2->Position;
    s.status = form->StatusBar1->SimpleText;
    return s;
}

}  // namespace ampflash::test
