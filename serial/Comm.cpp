// TComm: the one open RS-232C port.
#include "serial/Comm.h"

#include "platform/clock.h"

namespace {

// Indexed by the port number the window yields (0..3).
const char* const kPortNames[] = {"COM1", "COM2", "COM3", "COM4"};
constexpr int kPortCount = sizeof(kPortNames) / sizeof(kPortNames[0]);

// Time-outs of every read and write, in ms: a read of n bytes gives up
// 5 * n + 200 ms after it starts, or 200 ms after a byte with no further
// byte; a write of n bytes gives up after 5 * n + 200 ms.
constexpr DWORD kReadIntervalTimeout = 200;
constexpr DWORD kReadTotalTimeoutMultiplier = 5;
constexpr DWORD kReadTotalTimeoutConstant = 200;
constexpr DWORD kWriteTotalTimeoutMultiplier = 5;
constexpr DWORD kWriteTotalTimeoutConstant = 200;

constexpr DWORD kQueueSize = 2048;  // input and output queue, bytes
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// Bytes of the closing scratch read of Open: up to 250 ms on a silent line.
constexpr int kScratchReadBytes = 10;

// The break sequence that opens the boot-mode bit-rate adjustment, in ms:
// break, idle, break, idle.
constexpr DWORD kFirstBreakMs = 250;
constexpr DWORD kFirstIdleMs = 250;
constexpr DWORD kSecondBreakMs = 1000;
constexpr DWORD kFinalIdleMs = 600;

const char* const kBoxCaption = "RS232-C ERROR !";
const char* const kTextOpen = "Can Not Open Com Port";
const char* const kTextBuffer = "Can Not Set Com Buffer";
const char* const kTextGetDcb = "Can Not Get DCB";
const char* const kTextSetDcb = "Can Not Set DCB";
const char* const kTextDtr = "Can Not Set DTR";
const char* const kTextMask = "Can Not Set Comm Mask";
const char* const kTextTimeouts = "Can Not Set TimeOut DCB";

int Refuse(const char* text) {
    MessageBoxA(nullptr, text, kBoxCaption, MB_OK | MB_ICONWARNING);
    return 0;
}

// Waits on the tick count until `ms` have passed since `start`. Each turn
// lets the program clock know it is being polled: the real clock sleeps to
// the next tick, a virtual clock moves on.
void BusyWaitSince(DWORD start, DWORD ms) {
    while (GetTickCount() - start < ms) platform::clock().BusyWaitTurn();
}

}  // namespace

TComm::TComm() : IsOpen(0), hComm(nullptr) {
    Timeouts.ReadIntervalTimeout = kReadIntervalTimeout;
    Timeouts.ReadTotalTimeoutMultiplier = kReadTotalTimeoutMultiplier;
    Timeouts.ReadTotalTimeoutConstant = kReadTotalTimeoutConstant;
    Timeouts.WriteTotalTimeoutMultiplier = kWriteTotalTimeoutMultiplier;
    Timeouts.WriteTotalTimeoutConstant = kWriteTotalTimeoutConstant;
}

TComm::~TComm() {
    if (IsOpen) CloseHandle(hComm);
}

int TComm::Open(int port, int rate) {
    // A port number outside the table names no port: it fails like a port
    // that does not exist, instead of reading past the table.
    if (port < 0 || port >= kPortCount) {
        hComm = INVALID_HANDLE_VALUE;
        return Refuse(kTextOpen);
    }
    hComm = CreateFileA(kPortNames[port], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hComm == INVALID_HANDLE_VALUE) return Refuse(kTextOpen);
    IsOpen = 1;

    if (SetupComm(hComm, kQueueSize, kQueueSize) != TRUE) return Refuse(kTextBuffer);
    if (GetCommState(hComm, &Dcb) != TRUE) return Refuse(kTextGetDcb);

    Dcb.BaudRate = static_cast<DWORD>(rate);
    Dcb.fBinary = TRUE;
    Dcb.fOutxCtsFlow = FALSE;
    Dcb.fOutxDsrFlow = FALSE;
    Dcb.fDtrControl = DTR_CONTROL_ENABLE;
    Dcb.fDsrSensitivity = FALSE;
    Dcb.fTXContinueOnXoff = TRUE;
    Dcb.fOutX = FALSE;
    Dcb.fInX = FALSE;
    Dcb.fNull = FALSE;  // 0x00 is an answer of the boot ROM, not noise
    Dcb.fRtsControl = RTS_CONTROL_ENABLE;
    Dcb.ByteSize = 8;
    Dcb.Parity = NOPARITY;
    Dcb.StopBits = ONESTOPBIT;
    if (SetCommState(hComm, &Dcb) != TRUE) return Refuse(kTextSetDcb);

    if (EscapeCommFunction(hComm, SETDTR) != TRUE) return Refuse(kTextDtr);
    if (SetCommMask(hComm, 0) != TRUE) return Refuse(kTextMask);
    if (SetCommTimeouts(hComm, &Timeouts) != TRUE) return Refuse(kTextTimeouts);

    // From here on nothing makes Open fail.
    PurgeComm(hComm, kPurgeAll);
    DWORD errors = 0;
    ClearCommError(hComm, &errors, nullptr);
    // Bytes that arrive in the first moments are read away and dropped; the
    // result of this read does not matter.
    unsigned char scratch[kScratchReadBytes];
    Read(scratch, kScratchReadBytes);
    return 1;
}

int TComm::Write(const void* buf, int count) {
    if (count < 0) return 0;  // no such transfer
    DWORD written = 0;
    if (WriteFile(hComm, buf, static_cast<DWORD>(count), &written, nullptr) != TRUE) {
        DWORD errors = 0;
        ClearCommError(hComm, &errors, nullptr);
        return 0;
    }
    return written == static_cast<DWORD>(count) ? 1 : 0;
}

int TComm::Read(void* buf, int count) { return Read(buf, count, nullptr); }

int TComm::Read(void* buf, int count, int* received) {
    if (received) *received = 0;
    if (count < 0) return 0;
    DWORD got = 0;
    const BOOL ok = ReadFile(hComm, buf, static_cast<DWORD>(count), &got, nullptr);
    if (received) *received = static_cast<int>(got);
    if (ok != TRUE) {
        DWORD errors = 0;
        ClearCommError(hComm, &errors, nullptr);
        return 0;
    }
    return got == static_cast<DWORD>(count) ? 1 : 0;
}

int TComm::SendBreak() {
    DWORD errors = 0;
    ClearCommError(hComm, &errors, nullptr);

    DWORD start = GetTickCount();
    SetCommBreak(hComm);
    BusyWaitSince(start, kFirstBreakMs);

    start = GetTickCount();
    ClearCommBreak(hComm);
    BusyWaitSince(start, kFirstIdleMs);

    start = GetTickCount();
    SetCommBreak(hComm);
    BusyWaitSince(start, kSecondBreakMs);

    ClearCommBreak(hComm);
    Sleep(kFinalIdleMs);  // this wait yields the processor

    PurgeComm(hComm, kPurgeAll);
    return 1;
}
