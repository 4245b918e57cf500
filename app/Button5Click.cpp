// FILE SELECT: choose an update file, check it, and keep it open for START.
//
// The chosen file is examined through its own handle and record (hCheckFile,
// CheckInfo), so a refused or cancelled choice leaves the accepted file in
// place. Only a failure to open the accepted file a second time leaves the
// window with no file.
#include "app/Unit1.h"
#include "app/error_table.h"
#include "platform/file_failure.h"
#include "platform/win32/file_snapshot.h"

namespace {


// Both opens: read only, no sharing while the handle is open.
HANDLE OpenUpdateFile(const AnsiString& name) {
    return CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

}  // namespace

void TForm1::Button5Click(TObject* Sender) {
    (void)Sender;
    DisableButtons();

    if (!OpenDialog1->Execute()) {
        EnableControls();
        return;
    }

    hCheckFile = OpenUpdateFile(OpenDialog1->FileName);
    if (hCheckFile == INVALID_HANDLE_VALUE) {
        ReportError(kErrCanNotOpenFile);
        return;
    }

    StatusBar1->SimpleText = AnsiString("Checking file format ...");
    Repaint();

    const int type = CheckUpdateFile(hCheckFile, &CheckInfo);
    if (type == 0) {
        // Refused; the check has reported why and re-enabled the controls.
        CloseHandle(hCheckFile);
        hCheckFile = INVALID_HANDLE_VALUE;
        return;
    }

    // Accepted: give up the examining handle and the previous file, then
    // open the new file again as the one START writes from. That handle must
    // read the very bytes the check read: the copy of the file the check's
    // handle was opened on.
    const std::uint64_t checked = platform::FileSnapshotId(hCheckFile);
    CloseHandle(hCheckFile);
    hCheckFile = INVALID_HANDLE_VALUE;
    if (hWriteFile != INVALID_HANDLE_VALUE) {
        CloseHandle(hWriteFile);
        hWriteFile = INVALID_HANDLE_VALUE;
    }
    FileType = 0;
    Panel1->Caption = AnsiString(" ");

    hWriteFile = OpenUpdateFile(OpenDialog1->FileName);
    if (hWriteFile != INVALID_HANDLE_VALUE && (checked == 0 || platform::FileSnapshotId(hWriteFile) != checked)) {
        // Another program changed the file between the two opens: this is
        // not the file that was checked, as if that program held it.
        CloseHandle(hWriteFile);
        hWriteFile = INVALID_HANDLE_VALUE;
        platform::FileFailure why;
        why.kind = platform::FileFailureKind::kChanged;
        why.reason = "it changed between its check and its second open";
        platform::RecordFileFailure(std::move(why));
    }
    if (hWriteFile == INVALID_HANDLE_VALUE) {
        ReportError(kErrCanNotOpenFile);
        return;
    }

    FileInfo = CheckInfo;
    FileType = type;
    Panel1->Caption = AnsiString(FileInfo.Title);
    StatusBar1->SimpleText = AnsiString("Press \"START\" button ...");
    EnableControls();
}
