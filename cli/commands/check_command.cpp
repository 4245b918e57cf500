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
// programs that hold it.
std::string FileReasonJson(const platform::FileFailure& f) {
    std::string holders = "[";
    for (const platform::PortHolder& h : f.holders) {
        if (holders.size() > 1) holders += ",";
        holders += "{\"pid\":" + std::to_string(h.pid) + ",\"name\":" + JsonString(h.name) + "}";
    }
    holders += "]";
    const bool system = f.error_number != 0;
    return "{\"kind\":" + JsonString(platform::FileFailureKindName(f.kind)) + ",\"file\":" + JsonString(f.path) +
           ",\"summary\":" + JsonString(platform::DescribeFileFailure(f)) +
           ",\"system\":" + (system ? JsonString(std::strerror(f.error_number)) : "null") +
           ",\"errno\":" + (system ? std::to_string(f.error_number) : "null") + ",\"holders\":" + holders + "}";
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
        std::string out = "{\"file\":" + JsonString(file) + ",\"accepted\":" + (accepted ? "true" : "false");
        if (accepted) {
            out += ",\"model\":" + JsonString(ModelName(fileType));
            out += ",\"file_type\":" + std::to_string(fileType);
            out += ",\"title\":" + JsonString(title);
            out += ",\"title_length\":" + std::to_string(info.TitleLength);
            out += ",\"sections\":[";
            for (int i = 0; i < 3; ++i) {
                const updatefile::Section& s = sections[i];
                if (i) out += ",";
                out += "{\"name\":" + JsonString(updatefile::TargetCaption(i)) + ",\"start\":" + std::to_string(s.start) +
                       ",\"size\":" + std::to_string(s.size) + ",\"offered\":" + (s.offered ? "true" : "false") +
                       ",\"inside_file\":" + (s.InsideFile(fileSize) ? "true" : "false") + "}";
            }
            out += "]";
        } else if (code >= 0) {
            out += ",\"error\":{\"code\":" + std::to_string(code) +
                   ",\"text\":" + JsonString(Utf8FromAnsi(kErrorTable[code].text)) +
                   ",\"caption\":" + JsonString(Utf8FromAnsi(kErrorTable[code].caption)) + "}";
        }
        if (why) out += ",\"reason\":" + FileReasonJson(*why);
        out += "}\n";
        std::fputs(out.c_str(), stdout);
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
