// ampflash ports: the serial ports of this machine, and what COM1..COM4
// stand for now; --assign and --unassign set the numbers where this program
// keeps them (Linux). Where the ports and numbers come from is the platform's
// (port_catalog, com_numbers); the texts and the JSON are the same on both.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/base/cli.h"
#include "cli/commands/commands.h"
#include "cli/commands/ports_help.h"
#include "cli/base/text.h"
#include "cli/render/json_text.h"
#include "platform/serial/com_numbers.h"
#include "platform/serial/port_catalog.h"

namespace cli {
namespace {

using platform::ComNumber;
using platform::SerialPortInfo;

// Printed before PortsHelp() when --help appears anywhere in the arguments.
constexpr std::string_view kUsage =
    "usage: ampflash ports [--json]\n"
    "       ampflash ports --assign COMn DEVICE\n"
    "       ampflash ports --unassign COMn\n";
// These names are used by both the text listing and the JSON "source" field. kSystem is printed as
// "windows". kNone, and any value the switch does not list, gives "none".
const char* SourceName(ComNumber::Source s) {
    switch (s) {
        case ComNumber::Source::kEnvironment: return "environment";
        case ComNumber::Source::kAssigned: return "assigned";
        case ComNumber::Source::kAutomatic: return "automatic";
        case ComNumber::Source::kSystem: return "windows";
        case ComNumber::Source::kNone: break;
    }
    return "none";
}

// For example, 3 gives "COM3". The same name is used in the text, the JSON and the messages.
std::string ComName(int number) { return "COM" + std::to_string(number); }

// "COM1".."COM4" in any case.
int ComNumberOf(const std::string& s) {
    if (s.size() != 4) return 0;
    std::string upper = s;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!upper.starts_with("COM") || upper[3] < '1' || upper[3] >= '1' + platform::kComPortCount) return 0;
    return upper[3] - '0';
}

// The COM numbers that open this port now.
std::vector<std::string> NumbersOf(const SerialPortInfo& p, const std::vector<ComNumber>& numbers) {
    // Several COM numbers can name the same device, so every match is collected. An entry with an
    // empty target never matches.
    std::vector<std::string> out;
    for (const ComNumber& c : numbers) {
        if (!c.target.empty() && platform::SameSerialDevice(c.target, p.device))
            out.push_back(ComName(c.number));
    }
    return out;
}

// The separator goes only between parts: {"COM1","COM2"} with "," gives "COM1,COM2", and an empty
// list gives "".
std::string Joined(const std::vector<std::string>& parts, const char* sep) {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : sep) + p;
    return s;
}

// Only the facts that are present are listed, joined by ", ". A port with just a driver and no
// node reads "DRIVER, no device node".
std::string Description(const SerialPortInfo& p) {
    std::vector<std::string> parts;
    if (!p.friendly_name.empty()) parts.push_back(p.friendly_name);
    if (!p.driver.empty()) parts.push_back(p.driver);
    if (p.usb) {
        std::string usb = "USB " + p.usb->vendor_id + ":" + p.usb->product_id;
        for (const std::string* s : {&p.usb->manufacturer, &p.usb->product})
            if (!s->empty()) usb += " " + *s;
        parts.push_back(usb);
        if (!p.usb->serial.empty()) parts.push_back("serial " + p.usb->serial);
    }
    if (!p.uart_port.empty()) parts.push_back("UART at " + p.uart_port);
    if (!p.present) parts.push_back("no device node");
    if (p.console) parts.push_back("KERNEL CONSOLE: gets no number, write refuses it");
    if (!p.known_from.empty()) parts.push_back(p.known_from);
    return Joined(parts, ", ");
}

// The console case returns early, so its presence is never shown. When presence is unknown
// (c.present unset), nothing about it is added. An environment entry reads e.g. "environment
// (VARIABLE), present".
std::string Where(const ComNumber& c) {
    std::string s = SourceName(c.source);
    if (c.source == ComNumber::Source::kEnvironment) s += " (" + c.variable + ")";
    if (c.console) return s + ", the kernel console: not used";
    if (c.present) s += *c.present ? ", present" : ", not present";
    return s;
}

// Ports that are not hardware are not listed but counted, and reported as one closing line.
int PrintText(const std::vector<SerialPortInfo>& all, const std::vector<ComNumber>& numbers) {
    std::vector<const SerialPortInfo*> ports;
    int without_uart = 0;
    for (const SerialPortInfo& p : all) {
        if (p.hardware) {
            ports.push_back(&p);
        } else {
            ++without_uart;
        }
    }
    // The widths start at 12 and 4 and grow to the widest device and COM list, so the descriptions
    // line up in one column.
    std::size_t device_width = 12, com_width = 4;
    for (const SerialPortInfo* p : ports) {
        device_width = std::max(device_width, Printable(p->device).size());
        com_width = std::max(com_width, Joined(NumbersOf(*p, numbers), ",").size());
    }
    std::printf("Serial ports:\n");
    if (ports.empty()) std::printf("  (none found)\n");
    for (const SerialPortInfo* p : ports) {
        std::string com = Joined(NumbersOf(*p, numbers), ",");
        if (com.empty()) com = "-";
        std::printf("  %-*s  %-*s  %s\n", static_cast<int>(device_width), Printable(p->device).c_str(),
                    static_cast<int>(com_width), com.c_str(), Printable(Description(*p)).c_str());
        // Each by-id link gets its own line under its device, with the first two columns left
        // blank.
        for (const std::string& link : p->by_id)
            std::printf("  %-*s  %-*s  %s\n", static_cast<int>(device_width), "", static_cast<int>(com_width), "",
                        Printable(link).c_str());
    }
    if (without_uart > 0) std::printf("  (%d more /dev/ttyS* without a UART behind them)\n", without_uart);

    std::printf("\nCOM ports (%s):\n", Printable(platform::DescribeComNumbering()).c_str());
    // Every entry of numbers is printed, including the numbers that stand for no device.
    for (const ComNumber& c : numbers) {
        // A device here shows by its node; one away by the name it is kept as.
        std::string device = c.target.empty() ? c.kept : c.target;
        // There is neither a present node nor a kept name, so the number stands for nothing.
        if (device.empty()) {
            std::printf("  %s  %-32s no device\n", ComName(c.number).c_str(), "-");
            continue;
        }
        std::printf("  %s  %-32s %s\n", ComName(c.number).c_str(), Printable(device).c_str(), Where(c).c_str());
    }
    return kExitOk;
}

// An empty string becomes JSON null, so readers can tell a missing value from text.
Json OrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// The filtering and counting are the same as in PrintText. Non-hardware ports only add to
// ports_without_uart.
int PrintJson(const std::vector<SerialPortInfo>& all, const std::vector<ComNumber>& numbers) {
    Json ports = Json::array();
    int without_uart = 0;
    for (const SerialPortInfo& p : all) {
        if (!p.hardware) {
            ++without_uart;
            continue;
        }
        Json o;
        o["device"] = p.device;
        o["name"] = p.name;
        o["friendly_name"] = OrNull(p.friendly_name);
        o["kind"] = p.kind == SerialPortInfo::Kind::kUsb ? "usb" : "on-board";
        o["driver"] = OrNull(p.driver);
        if (p.usb) {
            // Inside "usb", empty strings stay "" rather than becoming null, unlike the top-level
            // fields.
            o["usb"] = Json{{"vendor_id", p.usb->vendor_id},
                            {"product_id", p.usb->product_id},
                            {"manufacturer", p.usb->manufacturer},
                            {"product", p.usb->product},
                            {"serial", p.usb->serial}};
        } else {
            o["usb"] = nullptr;
        }
        o["uart_port"] = OrNull(p.uart_port);
        o["by_id"] = p.by_id;
        o["present"] = p.present;
        o["console"] = p.console;
        o["com"] = NumbersOf(p, numbers);
        ports.push_back(o);
    }
    Json com = Json::array();
    for (const ComNumber& c : numbers) {
        Json o;
        o["port"] = ComName(c.number);
        o["source"] = SourceName(c.source);
        o["device"] = OrNull(c.target);
        o["kept_as"] = OrNull(c.kept);
        o["variable"] = OrNull(c.variable);
        // present has three states: true, false, or null when it is unknown.
        o["present"] = c.present ? Json(*c.present) : Json(nullptr);
        o["console"] = c.console;
        com.push_back(o);
    }
    const Json root{{"ports", ports},
                    {"ports_without_uart", without_uart},
                    {"com", com},
                    {"numbers_file", OrNull(platform::ComNumbersFile())}};
    // The whole object is printed as a single line followed by a newline.
    std::fputs((JsonLine(root) + "\n").c_str(), stdout);
    return kExitOk;
}

int Assign(int number, const std::string& device) {
    std::string error, kept_as, replaced;
    // On success, kept_as is the name the device is stored under, and replaced is the device that
    // held the number before (empty if none).
    if (!platform::AssignComNumber(number, device, &error, &kept_as, &replaced)) {
        std::fprintf(stderr, "ampflash ports: cannot assign %s: %s\n", ComName(number).c_str(), Printable(error).c_str());
        return kExitFailure;
    }
    // The number is looked up again after assigning, so that an environment variable which still
    // overrides it can be reported.
    const ComNumber now = platform::LookupComNumber(number);
    std::printf("%s -> %s (assigned)\n", ComName(number).c_str(), Printable(kept_as).c_str());
    if (!replaced.empty()) std::printf("%s no longer stands for %s\n", ComName(number).c_str(), Printable(replaced).c_str());
    if (now.source == ComNumber::Source::kEnvironment)
        std::printf("note: %s is set and overrides %s while it is\n", now.variable.c_str(), ComName(number).c_str());
    return kExitOk;
}

int Unassign(int number) {
    std::string error, was;
    if (!platform::UnassignComNumber(number, &error, &was)) {
        std::fprintf(stderr, "ampflash ports: cannot unassign %s: %s\n", ComName(number).c_str(),
                     Printable(error).c_str());
        return kExitFailure;
    }
    // An empty was means the number held no device. This still counts as success.
    if (was.empty()) {
        std::printf("%s stood for no device\n", ComName(number).c_str());
    } else {
        std::printf("%s no longer stands for %s; that device gets no number until one is assigned\n",
                    ComName(number).c_str(), Printable(was).c_str());
    }
    return kExitOk;
}

}  // namespace

// At most one mode runs. --assign and --unassign change the numbers and print no listing.
// Otherwise the ports and numbers are read once and printed as text or JSON.
int PortsCommand(const std::vector<std::string>& args) {
    bool json = false;
    int assign = 0, unassign = 0;
    std::string device;
    ArgReader r(args);
    while (r.Next()) {
        std::string v;
        // --help is honoured wherever it appears, even after other options.
        if (IsHelp(r.Current()) && !r.IsPositional()) {
            std::printf("%s\n%s", kUsage.data(), PortsHelp().data());
            return kExitOk;
        }
        if (r.Is("--json")) {
            json = true;
        } else if (r.Is("--assign")) {
            // The assignment inside the condition stores the number, and 0 means refusal. The
            // device must be the very next argument, positional and non-empty. A second --assign
            // replaces the first.
            if (!r.Value(&v) || !(assign = ComNumberOf(v))) return UsageError("ports", "--assign takes COM1..COM4 and a device");
            if (!r.Next() || !r.IsPositional() || r.Current().empty())
                return UsageError("ports", "--assign " + v + " needs a device");
            device = r.Current();
        } else if (r.Is("--unassign")) {
            if (!r.Value(&v) || !(unassign = ComNumberOf(v))) return UsageError("ports", "--unassign takes COM1..COM4");
        } else {
            return UsageError("ports", "unexpected argument '" + r.Current() + "'");
        }
    }
    // The bools count as 0 or 1, so any two modes (e.g. --json --assign COM1 X) sum to 2 and are
    // refused. Repeating the same option counts once.
    if ((assign != 0) + (unassign != 0) + json > 1)
        return UsageError("ports", "give one of --json, --assign and --unassign");
    if (assign) return Assign(assign, device);
    if (unassign) return Unassign(unassign);

    const std::vector<SerialPortInfo> ports = platform::ListSerialPorts();
    const std::vector<ComNumber> numbers = platform::ListComNumbers();
    return json ? PrintJson(ports, numbers) : PrintText(ports, numbers);
}

}  // namespace cli
