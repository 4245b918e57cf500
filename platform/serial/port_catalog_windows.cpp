// The COM ports of this machine as Windows describes them: SetupAPI's Ports
// class and COM port interfaces (friendly name, service, USB ids, the port
// name and an FTDI latency timer from the device's registry key), then any
// COM port that only the registry's SERIALCOMM map names, marked as such.
// Names and values are bytes in the ANSI code page, as every path here is.
#include <windows.h>
// The GUIDs are defined here rather than taken from a library.
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <string>

#include "platform/serial/com_port_names.h"
#include "platform/serial/port_catalog.h"
#include "platform/serial/usb_device_id.h"

namespace platform {
namespace {

// GUID_DEVINTERFACE_COMPORT; MinGW's ntddser.h, which has it, wants the
// driver kit's types.
constexpr GUID kComPortInterface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kPortNameValue = "PortName";
// FTDI's driver keeps the adapter's latency timer (ms) in the device's key.
constexpr const char* kLatencyTimerValue = "LatencyTimer";
constexpr DWORD kMaxValueName = 256;
constexpr DWORD kMaxValueData = 256;
constexpr const char* kFromSetupApi = "listed by SetupAPI";
constexpr const char* kFromSerialComm =
    "named only in HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM (SetupAPI does not list it): driver and USB ids not known";

// A string property of the device (the first of a list); empty when it has none.
std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    DWORD type = 0, size = 0;
    ::SetupDiGetDeviceRegistryPropertyA(set, device, property, &type, nullptr, 0, &size);
    if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) return {};
    std::string buf(size + 1, '\0');
    if (!::SetupDiGetDeviceRegistryPropertyA(set, device, property, &type, reinterpret_cast<BYTE*>(buf.data()), size,
                                             nullptr))
        return {};
    return std::string(buf.c_str());
}

std::string InstanceId(HDEVINFO set, SP_DEVINFO_DATA* device) {
    DWORD size = 0;
    ::SetupDiGetDeviceInstanceIdA(set, device, nullptr, 0, &size);
    if (size == 0) return {};
    std::string buf(size + 1, '\0');
    if (!::SetupDiGetDeviceInstanceIdA(set, device, buf.data(), size, nullptr)) return {};
    return std::string(buf.c_str());
}

// The port name and latency timer in the device's own registry key.
void ReadDeviceKey(HDEVINFO set, SP_DEVINFO_DATA* device, std::string* port_name, std::string* latency) {
    HKEY key = ::SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return;
    char name[kMaxValueData] = {};
    DWORD size = sizeof name - 1, type = 0;
    if (::RegQueryValueExA(key, kPortNameValue, nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
        *port_name = name;
    DWORD timer = 0;
    size = sizeof timer;
    if (::RegQueryValueExA(key, kLatencyTimerValue, nullptr, &type, reinterpret_cast<BYTE*>(&timer), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD)
        *latency = "latency timer " + std::to_string(timer) + " ms";
    ::RegCloseKey(key);
}

bool Listed(const std::vector<SerialPortInfo>& ports, const std::string& name) {
    return std::any_of(ports.begin(), ports.end(), [&](const SerialPortInfo& p) { return p.name == name; });
}

SerialPortInfo NewPort(const std::string& name, const char* known_from) {
    SerialPortInfo p;
    p.name = name;
    p.device = ComPortPath(name);
    p.present = ComPortExists(name);
    p.known_from = known_from;
    return p;
}

// Every COM port of the devices in `set` that `ports` does not hold yet.
void AddSetupApiPorts(HDEVINFO set, std::vector<SerialPortInfo>* ports) {
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        std::string name, latency;
        ReadDeviceKey(set, &device, &name, &latency);
        if (!IsComPortName(name)) continue;  // LPT ports share the class
        name = ComPortName(name);
        if (Listed(*ports, name)) continue;
        SerialPortInfo p = NewPort(name, kFromSetupApi);
        p.friendly_name = DeviceProperty(set, &device, SPDRP_FRIENDLYNAME);
        p.driver = DeviceProperty(set, &device, SPDRP_SERVICE);
        p.latency = latency;
        // The instance id carries the serial number; the hardware id at least
        // the ids, when the device sits on a driver's bus of another form.
        std::optional<UsbDeviceId> usb = ParseUsbDeviceId(InstanceId(set, &device));
        if (!usb) usb = ParseUsbDeviceId(DeviceProperty(set, &device, SPDRP_HARDWAREID));
        if (usb) {
            p.kind = SerialPortInfo::Kind::kUsb;
            p.usb = UsbAdapterInfo{usb->vendor_id, usb->product_id, {}, {}, usb->serial};
        }
        ports->push_back(std::move(p));
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

// The COM ports the registry's SERIALCOMM map names that `ports` lacks.
void AddSerialCommPorts(std::vector<SerialPortInfo>* ports) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        char value_name[kMaxValueName];
        char data[kMaxValueData] = {};
        DWORD name_size = sizeof value_name, data_size = sizeof data - 1, type = 0;
        const LONG status = ::RegEnumValueA(key, i, value_name, &name_size, nullptr, &type,
                                            reinterpret_cast<BYTE*>(data), &data_size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || type != REG_SZ) continue;
        const std::string name = ComPortName(data);
        if (IsComPortName(name) && !Listed(*ports, name)) ports->push_back(NewPort(name, kFromSerialComm));
    }
    ::RegCloseKey(key);
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts() {
    std::vector<SerialPortInfo> ports;
    AddSetupApiPorts(::SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT), &ports);
    // USB modems and some CDC adapters are COM ports outside the Ports class.
    AddSetupApiPorts(
        ::SetupDiGetClassDevsA(&kComPortInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
        &ports);
    AddSerialCommPorts(&ports);
    // USB adapters first, then the others, each by COM number.
    std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
        if (a.kind != b.kind) return a.kind == SerialPortInfo::Kind::kUsb;
        return ComPortNumber(a.name) < ComPortNumber(b.name);
    });
    return ports;
}

bool SameSerialDevice(const std::string& a, const std::string& b) { return ComPortName(a) == ComPortName(b); }

}  // namespace platform
