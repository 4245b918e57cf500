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

}  // namespace

int CheckCommand(const std::vector<std::string>& args) {
    std::string file;
    bool json = false;
    ArgReader r(args);
    while (r.Next()) {
        if (!r.IsPositional() && IsHelp(r.Current())) {
            std::printf("%s\n%s", kUsage.data(), kHelp.data());
            return kExitOk;
        }
        if (r.Is("--json") && r.Current() == "--json") {
            json = true;
        } else if (r.IsPositional() && file.empty()) {
            file = r.Current();
        } else if (r.IsPositional()) {
            return UsageError("check", "one FILE only: '" + r.Current() + "'");
        } else {
            return UsageError("check", "unknown option " + r.Current());
        }
    }
    if (file.empty()) return UsageError("check", "FILE is missing");

    Session session;
    const bool accepted = session.SelectFile(file);
    TForm1& f = session.form();
    const int fileType = accepted ? f.FileType : 0;
    const UpdateFileInfo info = f.FileInfo;
    const std::string title = Utf8FromAnsi(info.Title);
    const int code = accepted ? -1 : session.last_error();
    const std::optional<platform::FileFailure> why = accepted ? std::nullopt : session.file_failure();
    // The size of the file as the check saw it (the path may hold another
    // file by now).
    std::uint64_t fileSize = 0;
    if (accepted && !f.AcceptedFileSize(&fileSize)) fileSize = 0;
    session.Quit();
    // Every section shown, the DECODER of the MQDX318KPZ too.
    updatefile::Sections sections = updatefile::SectionsOf(info, kFileTypePXK4200LM);
    sections.of[2].offered = fileType == kFileTypePXK4200LM;

    if (json) {
        OrderedJson o;
        o["file"] = file;
        o["accepted"] = accepted;
        if (accepted) {
            o["model"] = ModelName(fileType);
            o["file_type"] = fileType;
            o["title"] = title;
            o["title_length"] = info.TitleLength;
            OrderedJson list = OrderedJson::array();
            for (int i = 0; i < 3; ++i) {
                const updatefile::Section& s = sections[i];
                OrderedJson section;
                section["name"] = updatefile::TargetCaption(i);
                section["start"] = s.start;
                section["size"] = s.size;
                section["offered"] = s.offered;
                section["inside_file"] = s.InsideFile(fileSize);
                list.push_back(section);
            }
            o["sections"] = list;
        } else if (code >= 0) {
            OrderedJson error;
            error["code"] = code;
            error["text"] = Utf8FromAnsi(kErrorTable[code].text);
            error["caption"] = Utf8FromAnsi(kErrorTable[code].caption);
            o["error"] = error;
        }
        if (why) o["reason"] = FileReasonJson(*why);
        std::fputs((JsonLine(o) + "\n").c_str(), stdout);
    } else if (accepted) {
        std::printf("file:     %s\n", Printable(file).c_str());
        std::printf("model:    %s (file type %d)\n", ModelName(fileType), fileType);
        std::printf("title:    %s\n", Printable(title).c_str());
        for (int i = 0; i < 3; ++i) {
            const updatefile::Section& s = sections[i];
            std::string note;
            if (!s.offered) note = "  (not offered for this model)";
            else if (!s.InsideFile(fileSize)) note = "  (empty or outside the file: nothing to write)";
            std::printf("%-9s start %8lld (0x%06llX)  size %8lu%s\n", updatefile::TargetCaption(i), static_cast<long long>(s.start),
                        static_cast<unsigned long long>(s.start), static_cast<unsigned long>(s.size), note.c_str());
        }
        std::printf("verdict:  accepted\n");
    } else {
        std::printf("file:     %s\n", Printable(file).c_str());
        if (code >= 0) std::printf("verdict:  refused (error %d)\n", code);
        else std::printf("verdict:  refused\n");
        if (why) std::printf("reason:   %s\n", Printable(why->reason).c_str());
    }
    std::fflush(stdout);
    if (accepted) return kExitOk;
    return code >= 0 ? kExitReportedBase + code : kExitFailure;
}

}  // namespace cli
