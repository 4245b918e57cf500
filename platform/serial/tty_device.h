// A local serial port: a tty device such as /dev/ttyS0, /dev/ttyUSB0 or the
// slave side of a pseudo-terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial/serial_device.h"

namespace platform {

// Opens `path` for exclusive use: a second open, by this process or another,
// fails with ERROR_ACCESS_DENIED while the device is held, and so does an open
// of a tty that another process already has open (found through /proc).
// Returns nullptr and sets *error (ERROR_FILE_NOT_FOUND for a missing device
// or one that is not a tty) on failure, and records why (port_failure.h), as
// the device's transfers do when the line goes away. The device starts in
// whatever mode the driver holds; SetLine makes it raw.
std::unique_ptr<SerialDevice> OpenTtyDevice(const std::string& path, std::uint32_t* error);

// True when `path` is (or leads to) the slave side of a pseudo-terminal,
// which carries data only: no break, no modem lines.
bool IsPseudoTerminal(const std::string& path);

}  // namespace platform
