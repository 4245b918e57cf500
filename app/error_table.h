// The message table of every failure the window reports, indexed by the
// error code that the failing step passes to ReportError.
#pragma once

#include <string_view>

struct ErrorEntry {
    const char* text;
    const char* caption;
};

// The error codes, named after their messages. Every step that reports a
// failure passes one of these to ReportError; the command line adds 10 to
// them for its exit status.
enum ErrorCode : int {
    kErrCanNotOpenPort = 0,           // "Can not open RS232-C port !"
    kErrCanNotWritePort = 1,          // "Can not write to RS232-C port !"
    kErrCheckComPortConnection = 2,   // "Check COM-PORT Connection !"
    kErrFlashEraseError = 3,          // "Flash memory erase error !"
    kErrNoResponseFromCpu = 4,        // "No response from CPU"
    kErrNoResponseFromCpuSize = 5,    // "No response from CPU(size)"
    kErrBadResponseSize = 6,          // "Bad response value (size)"
    kErrWritingProgramVerify = 7,     // "Writing program verify error"
    kErrBadResponseEndAA = 8,         // "Bad response value (End AA)"
    kErrReadFileFailed = 9,           // "ReadFile() is failed"
    kErrCommPortRead = 10,            // "Comm port read error !"
    kErrFileFormatError = 11,         // "File Format Error !" (a section the file does not hold)
    kErrReplyDataCheckSum = 12,       // "Reply data check sum error !"
    kErrNegociateDisplayCpu = 13,     // "Can not negociate with DISPLAY CPU !"
    kErrNegociateControlCpu = 14,     // "Can not negociate with CONTROL CPU !"
    kErrCanNotOpenFile = 15,          // "Can not open file !"
    kErrFileFormatErrorCheck = 16,    // "File format error !" (the header check)
    kErrPleaseCheckOption = 17,       // "Please check \"OPTION\" !"
};

inline constexpr int kErrorCount = 18;
extern const ErrorEntry kErrorTable[kErrorCount];

// True for the codes of the boxes about the update file (opening, reading,
// its format).
constexpr bool IsFileError(int code) {
    return code == kErrReadFileFailed || code == kErrFileFormatError || code == kErrCanNotOpenFile ||
           code == kErrFileFormatErrorCheck;
}

// The code whose box shows `text` under `caption`, or -1 when no entry of the
// table does (every text-caption pair of the table is distinct).
int ErrorCodeOfBox(std::string_view text, std::string_view caption);
