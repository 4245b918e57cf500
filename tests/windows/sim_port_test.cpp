// The simulated amplifier on Windows: "sim:NAME" is a port of ours, opened
// and driven through the same Win32 calls as a COM port, on the program clock.
#include <gtest/gtest.h>

#include "amplifier/sim_device.h"
#include "platform/clock.h"
#include "platform/win32/windows.h"

namespace {

TEST(SimPortOnWindows, TheFirmwareAnswersThroughTheSystemsCalls) {
    platform::VirtualClock clock;
    platform::SetClock(&clock);
    amplifier::RegisterSimScheme();
    HANDLE h = CreateFileA("sim:windows", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = 57600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    ASSERT_TRUE(SetCommState(h, &dcb));
    COMMTIMEOUTS timeouts{200, 5, 200, 5, 200};
    ASSERT_TRUE(SetCommTimeouts(h, &timeouts));
    const unsigned char adjust = 0x00;
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, &adjust, 1, &put, nullptr));
    unsigned char answer[2] = {0xFF, 0xFF};
    DWORD got = 0;
    // One byte comes (within the first millisecond at 57600 bps); the second
    // of two never does, and the interval time-out ends the read 200 ms
    // after the first. Both on the virtual program clock, which Windows's
    // own GetTickCount would not follow.
    const DWORD start = GetTickCount();
    ASSERT_TRUE(ReadFile(h, answer, 2, &got, nullptr));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(answer[0], 0x00);
    const DWORD took = GetTickCount() - start;
    EXPECT_GE(took, 200u);
    EXPECT_LE(took, 201u);
    EXPECT_TRUE(CloseHandle(h));
    amplifier::ForgetSimAmplifiers();
    platform::SetClock(nullptr);
}

}  // namespace
