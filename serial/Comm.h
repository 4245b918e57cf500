// TComm: one open RS-232C port with the system's fixed line settings.
//
// Open configures 8N1, no flow control, DTR and RTS on, binary mode, and the
// time-outs below. Read and Write are all-or-nothing: 1 only when the whole
// count was transferred within the time-outs.
#pragma once

#include "platform/win32/windows.h"

class TComm {
public:
    DCB Dcb;                // filled by GetCommState in Open, then adjusted
    COMMTIMEOUTS Timeouts;  // set by the constructor, applied by Open
    int IsOpen;             // 1 once CreateFileA returned a handle; never reset
    HANDLE hComm;

    TComm();
    ~TComm();
    TComm(const TComm&) = delete;
    TComm& operator=(const TComm&) = delete;

    // Opens "COM1".."COM4" (port 0..3) at `rate` bps. 1 when open and
    // configured; 0 after a failure, once its message box has been shown.
    int Open(int port, int rate);
    // 1 when all `count` bytes were written within
    // 5 ms * count + 200 ms, else 0.
    int Write(const void* buf, int count);
    // 1 when exactly `count` bytes were read, else 0. Gives up 5 ms * count +
    // 200 ms after it starts, or 200 ms after a byte with no further byte.
    // After a 0 the buffer may hold some bytes; they are consumed.
    int Read(void* buf, int count);
    // The same; *received gets the count of bytes taken, whole or not.
    int Read(void* buf, int count, int* received);
    // Break 250 ms, idle 250 ms, break 1000 ms, idle 600 ms, then both queues
    // emptied. About 2.1 s; always 1.
    int SendBreak();
};
