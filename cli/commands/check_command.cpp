// ampflash check: the check of FILE SELECT, and what it found.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/error_table.h"
#include "cli/base/cli.h"
#include "cli/commands/commands.h"
#include "cli/form/session.h"
#include "cli/base/text.h"
#include "cli/render/json_text.h"
#include "platform/file_failure.h"

#include "updatefile/targets.h"

namespace cli {
namespace {

constexpr std::string_view kUsage = "usage: ampflash check FILE [--json]\n";

constexpr std::string_view kHelp =
    "Checks the update file FILE as FILE SELECT does and prints its model, file\n"
    "type, title, and each section's start and size.\n"
    "\n"
    "  --json   the same as one JSON object on standard output\n"
    "\n"
    "A refused file's message box is printed on standard error as \"CAPTION: TEXT\".\n"
    "Exit status: 0 when the file is accepted, 10 + the error code when it is\n"
    "refused, 2 for a usage error.\n";


// Why the file was refused, as JSON: its kind, the file, the line printed
// under the box, the system's words and errno where it gave them, and the
// programs that hold it. Keys in the order a reader meets them.
OrderedJson FileReasonJson(const platform::FileFailure& f) {
    OrderedJson holders = OrderedJson::array();
    for (const platform::PortHolder& h : f.holders) {
        OrderedJson o;
        o["pid"] = h.pid;
        o["name"] = h.name;
        holders.push_back(o);
    }
    const bool system = f.error_number != 0;
    OrderedJson o;
    o["kind"] = platform::FileFailureKindName(f.kind);
    o["file"] = f.path;
    o["summary"] = platform::DescribeFileFailure(f);
    o["system"] = system ? OrderedJson(std::strerror(f.error_number)) : OrderedJson(nullptr);
    o["errno"] = system ? OrderedJson(f.error_number) : OrderedJson(nullptr);
    o["holders"] = holders;
    return o;
}

// What the check found, taken from the window before it quits.
struct CheckResult {
    std::string file;
    bool accepted = false;
    int file_type = 0;
    UpdateFileInfo info;
    std::string title;  // UTF-8
    int code = -1;      // the refusal's error code; -1: none of the window's
    std::optional<platform::FileFailure> why;
    // The size of the file as the check saw it (the path may hold another
    // file by now).
    std::uint64_t file_size = 0;
    updatefile::Sections sections;
};

// FILE and --json from the command line; an exit status when the command
// ends there (its help, a usage error).
std::optional<int> ReadCheckArgs(const std::vector<std::string>& args, std::string* file, bool* json) {
    ArgReader r(args);
    while (r.Next()) {
        if (!r.IsPositional() && IsHelp(r.Current())) {
            std::printf("%s\n%s", kUsage.data(), kHelp.data());
            return kExitOk;
        }
        if (r.Is("--json") && r.Current() == "--json") {
            *json = true;
        } else if (r.IsPositional() && file->empty()) {
            *file = r.Current();
        } else if (r.IsPositional()) {
            return UsageError("check", "one FILE only: '" + r.Current() + "'");
        } else {
            return UsageError("check", "unknown option " + r.Current());
        }
    }
    if (file->empty()) return UsageError("check", "FILE is missing");
    return std::nullopt;
}

CheckResult CheckFile(const std::string& file) {
    CheckResult c;
    c.file = file;
    Session session;
    c.accepted = session.SelectFile(file);
    TForm1& f = session.form();
    c.file_type = c.accepted ? f.FileType : 0;
    c.info = f.FileInfo;
    c.title = Utf8FromAnsi(c.info.Title);
    c.code = c.accepted ? -1 : session.last_error();
    if (!c.accepted) c.why = session.file_failure();
    if (c.accepted && !f.AcceptedFileSize(&c.file_size)) c.file_size = 0;
    session.Quit();
    // Every section shown, the DECODER of the MQDX318KPZ too.
    c.sections = updatefile::SectionsOf(c.info, kFileTypePXK4200LM);
    c.sections.of[2].offered = c.file_type == kFileTypePXK4200LM;
    return c;
}

OrderedJson CheckJson(const CheckResult& c) {
    OrderedJson o;
    o["file"] = c.file;
    o["accepted"] = c.accepted;
    if (c.accepted) {
        o["model"] = ModelName(c.file_type);
        o["file_type"] = c.file_type;
        o["title"] = c.title;
        o["title_length"] = c.info.TitleLength;
        OrderedJson list = OrderedJson::array();
        for (int i = 0; i < 3; ++i) {
            const updatefile::Section& s = c.sections[i];
            OrderedJson section;
            section["name"] = updatefile::TargetCaption(i);
            section["start"] = s.start;
            section["size"] = s.size;
            section["offered"] = s.offered;
            section["inside_file"] = s.InsideFile(c.file_size);
            list.push_back(section);
        }
        o["sections"] = list;
    } else if (c.code >= 0) {
        OrderedJson error;
        error["code"] = c.code;
        error["text"] = Utf8FromAnsi(kErrorTable[c.code].text);
        error["caption"] = Utf8FromAnsi(kErrorTable[c.code].caption);
        o["error"] = error;
    }
    if (c.why) o["reason"] = FileReasonJson(*c.why);
    return o;
}

void PrintCheck(const CheckResult& c) {
    std::printf("file:     %s\n", Printable(c.file).c_str());
    if (!c.accepted) {
        if (c.code >= 0) std::printf("verdict:  refused (error %d)\n", c.code);
        else std::printf("verdict:  refused\n");
        if (c.why) std::printf("reason:   %s\n", Printable(c.why->reason).c_str());
        return;
    }
    std::printf("model:    %s (file type %d)\n", ModelName(c.file_type), c.file_type);
    std::printf("title:    %s\n", Printable(c.title).c_str());
    for (int i = 0; i < 3; ++i) {
        const updatefile::Section& s = c.sections[i];
        std::string note;
        if (!s.offered) note = "  (not offered for this model)";
        else if (!s.InsideFile(c.file_size)) note = "  (empty or outside the file: nothing to write)";
        std::printf("%-9s start %8lld (0x%06llX)  size %8lu%s\n", updatefile::TargetCaption(i),
                    static_cast<long long>(s.start), static_cast<unsigned long long>(s.start),
                    static_cast<unsigned long>(s.size), note.c_str());
    }
    std::printf("verdict:  accepted\n");
}

}  // namespace

int CheckCommand(const std::vector<std::string>& args) {
    std::string file;
    bool json = false;
    if (const std::optional<int> exit = ReadCheckArgs(args, &file, &json)) return *exit;
    const CheckResult c = CheckFile(file);
    if (json) std::fputs((JsonLine(CheckJson(c)) + "\n").c_str(), stdout);
    else PrintCheck(c);
    std::fflush(stdout);
    if (c.accepted) return kExitOk;
    return c.code >= 0 ? kExitReportedBase + c.code : kExitFailure;
}

}  // namespace cli
