// The simulated amplifier behind the platform serial layer: port names
// "sim:<name>" open a line to the amplifier registered under <name>.
//
// On the virtual clock a read that waits moves the clock to the next byte's
// arrival (or the deadline) and a write moves it by the bytes' line time, so a
// whole update runs in a fraction of a second with exact timing. On the real
// clock the device sleeps until those times instead.
#pragma once

#include <memory>
#include <string>

#include "amplifier/amplifier.h"
#include "platform/serial/serial_device.h"

namespace amplifier {

// Registers the "sim" scheme with platform::RegisterSerialScheme. Call once
// before opening "sim:..." names (tests: AMPFLASH_COM1=sim:<name>).
void RegisterSimScheme();

// The amplifier behind "sim:<name>"; created with the default Config, at the
// program clock's current time, on first use.
std::shared_ptr<Amplifier> SimAmplifier(const std::string& name);
// Puts `amp` behind "sim:<name>", replacing any amplifier of that name.
void SetSimAmplifier(const std::string& name, std::shared_ptr<Amplifier> amp);
// Forgets every named amplifier (the ones still held elsewhere live on).
void ForgetSimAmplifiers();

// A line to `amp`, as the platform layer opens it for "sim:<name>". Only one
// line to an amplifier is open at a time (a port is opened for exclusive
// use): nullptr while another is open. `port_name` is what a failure of the
// line (platform/serial/port_failure.h) names.
std::unique_ptr<platform::SerialDevice> OpenSimDevice(std::shared_ptr<Amplifier> amp,
                                                      const std::string& port_name = "sim:");

}  // namespace amplifier
