// --port in the Windows build, and the router's COM1 standing for a port
// given directly: on Windows's own calls under Wine, where COM9 is no port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cli/ports/port_arg.h"
#include "platform/serial/port_failure.h"
#include "platform/serial/serial_device.h"
#include "platform/win32/windows.h"

namespace {

TEST(PortArg, TakesEveryComNumberWindowsGivesAndThePortsOfThisProgram) {
    struct Case {
        const char* arg;
        int com;             // the window's button
        const char* device;  // given directly; "" for a button
    } cases[] = {
        {"COM1", 1, ""},          {"com4", 4, ""},           {"\\\\.\\COM3", 3, ""},
        {"COM5", 1, "COM5"},      {"\\\\.\\com12", 1, "COM12"}, {"COM255", 1, "COM255"},
        {"sim:bench", 1, "sim:bench"},
        {"rfc2217://127.0.0.1:4001?timeout=3", 1, "rfc2217://127.0.0.1:4001?timeout=3"},
    };
    for (const Case& c : cases) {
        cli::PortArg port;
        EXPECT_EQ(cli::ParsePortArg(c.arg, &port), "") << c.arg;
        EXPECT_EQ(port.com, c.com) << c.arg;
        EXPECT_EQ(port.device, c.device) << c.arg;
    }
}

TEST(PortArg, RefusesWhatWindowsHasNoPortForWithItsReason) {
    struct Case {
        const char* arg;
        const char* why;  // a part of the refusal
    } cases[] = {
        {"COM0", "not 'COM0'"},
        {"COM256", "not 'COM256'"},
        {"COM07", "not 'COM07'"},
        {"COM5:", "not 'COM5:'"},
        {"/dev/ttyUSB0", "not '/dev/ttyUSB0'"},
        {"sim:", "not 'sim:'"},
        {"rfc2217://host:0", "not 'rfc2217://host:0'"},
        {"rfc2217s://127.0.0.1:4001", "RFC 2217 over TLS (rfc2217s://) is not available in the Windows build"},
    };
    for (const Case& c : cases) {
        cli::PortArg port;
        EXPECT_NE(cli::ParsePortArg(c.arg, &port).find(c.why), std::string::npos)
            << c.arg << ": " << cli::ParsePortArg(c.arg, &port);
    }
}

// COM1 opened as the window opens it, while AMPFLASH_COM1 says what it stands
// for: the failure names the port behind it.
platform::PortFailure OpenCom1As(const char* standing_for, DWORD* error) {
    _putenv_s("AMPFLASH_COM1", standing_for);
    platform::ClearPortFailure();
    HANDLE h = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    *error = GetLastError();
    _putenv_s("AMPFLASH_COM1", "");
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << standing_for;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return platform::TakePortFailure().value_or(platform::PortFailure{});
}

TEST(ComAlias, AFailureNamesThePortCom1StandsFor) {
    DWORD error = 0;
    platform::PortFailure f = OpenCom1As("COM9", &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(f.device, "COM9");
    EXPECT_EQ(f.reason, "File not found (Windows error 2)");

    f = OpenCom1As("\\\\.\\COM9", &error);
    EXPECT_EQ(f.device, "COM9");

    // A variable that names no port opens nothing at all (not a file of that
    // name), and says so.
    f = OpenCom1As("UPDATE.BIN", &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(f.device, "COM1");
    EXPECT_NE(f.reason.find("AMPFLASH_COM1 names no port"), std::string::npos) << f.reason;
}

}  // namespace
