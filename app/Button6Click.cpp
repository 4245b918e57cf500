// START: writes the chosen programs of the accepted update file, in the
// order DISPLAY, CONTROL, DECODER, and stops at the first failing step.
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/Unit1.h"
#include "app/error_table.h"
#include "platform/file_failure.h"

namespace {

constexpr unsigned int kBarRange = 0xFFFF;  // the overall bar holds 16 bits
constexpr unsigned int kMaxBootRate = 19200;  // the boot ROM adjusts to no more

constexpr int kTargetDisplay = 0;
constexpr int kTargetControl = 1;
constexpr int kTargetDecoder = 2;

// The pause before a target when another was written before it in the run:
// the CPU just written restarts into its new firmware meanwhile.
struct Pause {
    const char* status;
    int barMax;   // one less than the steps: the last step wraps the bar
    int steps;    // of 500 ms each
};
constexpr Pause kPauseBeforeControl = {"Plese wait 8 second ...", 15, 16};
constexpr Pause kPauseBeforeDecoder = {"Plese wait 5 second ...", 9, 10};
constexpr DWORD kPauseStepMs = 500;

constexpr const char* kCompleted = "Firmware update completed !";
constexpr const char* kTotalTimeFormat = "Total time = %ldmin %02ldsec %03ldms";

// Why a chosen section cannot be written, for whoever shows more than the box.
void RecordSectionOutside(int target, const updatefile::Section& section, std::uint64_t fileSize) {
    platform::FileFailure why;
    why.kind = platform::FileFailureKind::kFormat;
    why.reason = std::string("the ") + updatefile::TargetCaption(target) + " section ";
    if (section.size == 0) {
        why.reason += "is empty";
    } else {
        why.reason += "(bytes " + std::to_string(section.start) + " to " +
                      std::to_string(std::uint64_t(section.start) + section.size - 1) +
                      ") lies beyond the end of the file (" + std::to_string(fileSize) + " bytes)";
    }
    platform::RecordFileFailure(std::move(why));
}

// The blocks of the chosen sections, which the overall bar counts.
unsigned int ChosenBlocks(const bool chosen[3], const updatefile::Sections& sections) {
    unsigned int total = 0;
    for (int t = 0; t < updatefile::kTargetCount; ++t)
        if (chosen[t]) total += sections[t].WholeBlocks();
    return total;
}
}  // namespace

bool TForm1::AcceptedFileSize(std::uint64_t* size) {
    DWORD sizeHigh = 0;
    const DWORD sizeLow = GetFileSize(hWriteFile, &sizeHigh);
    if (sizeLow == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return false;
    *size = (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow;
    return true;
}

void TForm1::Button6Click(TObject* /*Sender*/) {
    if (FileType == 0) return;
    DisableButtons();
    const DWORD startTime = GetTickCount();

    const bool chosen[3] = {CheckBox1->Checked, CheckBox2->Checked, CheckBox3->Checked};
    const updatefile::Sections sections = updatefile::SectionsOf(FileInfo, FileType);
    Run.Begin(chosen, sections);
    const unsigned int total = ChosenBlocks(chosen, sections);
    if (total == 0) {
        ReportError(kErrPleaseCheckOption);
        return;
    }
    if (!ChosenSectionsInFile(chosen, sections)) return;
    ResetOverallBar(total);

    bool written = false;
    for (int t = 0; t < updatefile::kTargetCount; ++t) {
        if (!chosen[t]) continue;
        if (!WriteTarget(t, written)) return;
        written = true;
    }

    ProgressBar1->Visible = false;
    ProgressBar1->Position = 0;
    ProgressBar2->Position = 0;
    const std::string text = ShowTotalTime(startTime);
    Run.Completed(text.c_str());
    MessageBoxA(Handle(), kCompleted, FileInfo.Title, MB_OK);
    EnableControls();
}

bool TForm1::ChosenSectionsInFile(const bool chosen[3], const updatefile::Sections& sections) {
    std::uint64_t fileSize = 0;
    if (!AcceptedFileSize(&fileSize)) {
        ReportError(kErrReadFileFailed);
        return false;
    }
    for (int t = 0; t < updatefile::kTargetCount; ++t) {
        if (chosen[t] && !sections[t].InsideFile(fileSize)) {
            RecordSectionOutside(t, sections[t], fileSize);
            ReportError(kErrFileFormatError);
            return false;
        }
    }
    return true;
}

void TForm1::ResetOverallBar(unsigned int total) {
    // A total that is a whole multiple of 65536 would leave the bar a
    // maximum of 0, below its minimum; show it as full scale instead.
    const unsigned int barMax = (total & kBarRange) != 0 ? (total & kBarRange) : kBarRange;
    ProgressBar2->Max = static_cast<int>(barMax);
    ProgressBar2->Min = 1;
    ProgressBar2->Step = 1;
    ProgressBar2->Position = 0;
}

bool TForm1::PauseBefore(int target) {
    const Pause& p = target == kTargetControl ? kPauseBeforeControl : kPauseBeforeDecoder;
    if (BeginStep(app::RunStep::kPause) != 1) return false;
    ShowStepBar(p.barMax);
    SetStepBar(0);
    ShowStatus(p.status);
    Repaint();
    for (int i = 0; i < p.steps; i++) {
        if (KeepRunning() != 1) return false;
        Sleep(kPauseStepMs);
        StepBarIt();
        Repaint();
    }
    return true;
}

bool TForm1::WriteTarget(int target, bool afterAnother) {
    Run.EnterTarget(target);
    if (afterAnother && !PauseBefore(target)) return false;
    const long start = target == kTargetDisplay   ? FileInfo.DisplayStart
                       : target == kTargetControl ? FileInfo.ControlStart
                                                  : FileInfo.DecoderStart;
    if (SetFilePointer(hWriteFile, start, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        ReportError(kErrReadFileFailed);
        return false;
    }
    const int ok = target == kTargetDisplay   ? WriteDisplay()
                   : target == kTargetControl ? WriteControl()
                                              : WriteDecoder();
    return ok == 1;
}

std::string TForm1::ShowTotalTime(DWORD startTime) {
    const DWORD elapsed = GetTickCount() - startTime;  // right across the counter's wrap
    char text[64];
    std::snprintf(text, sizeof text, kTotalTimeFormat, static_cast<long>(elapsed / 60000),
                  static_cast<long>((elapsed % 60000) / 1000), static_cast<long>(elapsed % 1000));
    StatusBar1->SimpleText = text;
    Repaint();
    return text;
}

// DISPLAY: boot mode through the break, at no more than 19200 bps.
int TForm1::WriteDisplay() {
    const int port = SelectedPort();
    const unsigned int rate = SelectedBaudRate();
    const unsigned int bootRate = rate <= kMaxBootRate ? rate : kMaxBootRate;
    if (AdjustBaudRate(port, static_cast<int>(bootRate), 0) != 1) return 0;
    if (EraseFlash() != 1) return 0;
    if (LoadWriteProgram(static_cast<int>(rate)) != 1) return 0;
    if (SendProgram(port, static_cast<int>(rate), kTargetDisplay,
                    static_cast<unsigned int>(FileInfo.DisplaySize)) != 1)
        return 0;
    return 1;
}

// CONTROL: the DISPLAY firmware relays the line to the CONTROL CPU's boot ROM.
int TForm1::WriteControl() {
    const int port = SelectedPort();
    const unsigned int rate = SelectedBaudRate();
    const unsigned int bootRate = rate <= kMaxBootRate ? rate : kMaxBootRate;
    if (AdjustBaudRate(port, static_cast<int>(rate), 1) != 1) return 0;
    if (Negotiate(1, 0) != 1) return 0;
    if (AdjustBaudRate(port, static_cast<int>(bootRate), 1) != 1) return 0;
    if (EraseFlash() != 1) return 0;
    if (LoadWriteProgram(static_cast<int>(rate)) != 1) return 0;
    if (SendProgram(port, static_cast<int>(rate), kTargetControl,
                    static_cast<unsigned int>(FileInfo.ControlSize)) != 1)
        return 0;
    return 1;
}

// DECODER: both running CPUs pass the line on to the decoder flash.
int TForm1::WriteDecoder() {
    const int port = SelectedPort();
    const unsigned int rate = SelectedBaudRate();
    if (AdjustBaudRate(port, static_cast<int>(rate), 1) != 1) return 0;
    if (Negotiate(2, 0) != 1) return 0;
    if (AdjustBaudRate(port, static_cast<int>(rate), 1) != 1) return 0;
    if (Negotiate(2, 1) != 1) return 0;
    if (EraseDecoderFlash() != 1) return 0;
    if (SendProgram(port, static_cast<int>(rate), kTargetDecoder,
                    static_cast<unsigned int>(FileInfo.DecoderSize)) != 1)
        return 0;
    return 1;
}
