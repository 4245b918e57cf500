// ampflash check: the check of FILE SELECT, and what it found.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/ErrorTable.h"
#include "cli/cli.h"
#include "cli/session.h"
#include "cli/text.h"
#include "platform/file_failure.h"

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

// One report row per section: what the window holds for it and whether a write could send any of
// it.
struct Section {
    const char* name;
    std::int64_t start;
    std::uint32_t size;  // an unsigned byte count, as the run takes it
    bool offered;      // the window offers it for this file type
    bool inside_file;  // it holds at least one byte and lies wholly inside the file
};

// Why the file was refused, as JSON: its kind, the file, the line printed
// under the box, the system's words and errno where it gave them, and the
// programs that hold it.
std::string FileReasonJson(const platform::FileFailure& f) {
    // The array is built by hand; size() > 1 means something follows "[", so a comma goes before
    // every holder but the first.
    std::string holders = "[";
    for (const platform::PortHolder& h : f.holders) {
        if (holders.size() > 1) holders += ",";
        holders += "{\"pid\":" + std::to_string(h.pid) + ",\"name\":" + JsonString(h.name) + "}";
    }
    holders += "]";
    // An error_number of 0 means the system gave no words, and both "system" and "errno" become
    // null.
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
        // Arguments are handled in order, so an unknown option or a second FILE seen before "-h"
        // ends the command first; after "--", "--help" is a file name.
        if (!r.IsPositional() && IsHelp(r.Current())) {
            std::printf("%s\n%s", kUsage.data(), kHelp.data());
            return kExitOk;
        }
        // Is would also accept "--json=x"; the exact comparison sends that form on to "unknown
        // option".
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

    // Everything needed from the form is read before Quit below, and f is not used after it.
    Session session;
    const bool accepted = session.SelectFile(file);
    TForm1& f = session.form();
    // A refused file reports file type 0 whatever the form holds.
    const int fileType = accepted ? f.FileType : 0;
    const UpdateFileInfo info = f.FileInfo;
    const std::string title = Utf8FromAnsi(info.Title);
    // -1 marks a refusal with no error code from the window; the later checks test code >= 0.
    const int code = accepted ? -1 : session.last_error();
    const std::optional<platform::FileFailure> why = accepted ? std::nullopt : session.file_failure();
    // The size of the file as the check saw it (the path may hold another
    // file by now).
    std::uint64_t fileSize = 0;
    if (accepted) {
        DWORD high = 0;
        // GetFileSize returns the low 32 bits and stores the high ones, so high 1 and low 0x10
        // give 0x100000010.
        const DWORD low = GetFileSize(f.hWriteFile, &high);
        fileSize = (static_cast<std::uint64_t>(high) << 32) | low;
    }
    session.Quit();

    auto inside = [&](std::int64_t start, std::uint32_t size) {
        // The sum is taken in 64 bits; with fileSize 1000 and start 900, size 100 fits, while size
        // 101, size 0 or any negative start does not.
        return size > 0 && start >= 0 && static_cast<std::uint64_t>(start) + size <= fileSize;
    };
    // All three sections are listed, and DECODER is marked offered only for a PX-K4200LM file.
    const Section sections[3] = {
        {"DISPLAY", info.DisplayStart, static_cast<std::uint32_t>(info.DisplaySize), true,
         inside(info.DisplayStart, static_cast<std::uint32_t>(info.DisplaySize))},
        {"CONTROL", info.ControlStart, static_cast<std::uint32_t>(info.ControlSize), true,
         inside(info.ControlStart, static_cast<std::uint32_t>(info.ControlSize))},
        {"DECODER", info.DecoderStart, static_cast<std::uint32_t>(info.DecoderSize), fileType == kFileTypePXK4200LM,
         inside(info.DecoderStart, static_cast<std::uint32_t>(info.DecoderSize))},
    };

    if (json) {
        std::string out = "{\"file\":" + JsonString(file) + ",\"accepted\":" + (accepted ? "true" : "false");
        if (accepted) {
            out += ",\"model\":" + JsonString(ModelName(fileType));
            out += ",\"file_type\":" + std::to_string(fileType);
            out += ",\"title\":" + JsonString(title);
            out += ",\"title_length\":" + std::to_string(info.TitleLength);
            out += ",\"sections\":[";
            for (int i = 0; i < 3; ++i) {
                const Section& s = sections[i];
                if (i) out += ",";
                out += "{\"name\":" + JsonString(s.name) + ",\"start\":" + std::to_string(s.start) +
                       ",\"size\":" + std::to_string(s.size) + ",\"offered\":" + (s.offered ? "true" : "false") +
                       ",\"inside_file\":" + (s.inside_file ? "true" : "false") + "}";
            }
            out += "]";
        } else if (code >= 0) {
            out += ",\"error\":{\"code\":" + std::to_string(code) +
                   ",\"text\":" + JsonString(Utf8FromAnsi(kErrorTable[code].text)) +
                   ",\"caption\":" + JsonString(Utf8FromAnsi(kErrorTable[code].caption)) + "}";
        }
        // The reason is added independently of the error object, so a refusal may carry either,
        // both or neither.
        if (why) out += ",\"reason\":" + FileReasonJson(*why);
        out += "}\n";
        std::fputs(out.c_str(), stdout);
    } else if (accepted) {
        // The file name comes from the command line and the title from the update file; Printable
        // keeps their control bytes from acting on the terminal.
        std::printf("file:     %s\n", Printable(file).c_str());
        std::printf("model:    %s (file type %d)\n", ModelName(fileType), fileType);
        std::printf("title:    %s\n", Printable(title).c_str());
        for (const Section& s : sections) {
            std::string note;
            if (!s.offered) note = "  (not offered for this model)";
            else if (!s.inside_file) note = "  (empty or outside the file: nothing to write)";
            // The start is shown both in decimal and as hex padded to six digits: 4096 prints as
            // "4096 (0x001000)".
            std::printf("%-9s start %8lld (0x%06llX)  size %8lu%s\n", s.name, static_cast<long long>(s.start),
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
    // A refusal with code 3 exits 13, and one without a code exits 1.
    return code >= 0 ? kExitReportedBase + code : kExitFailure;
}

}  // namespace cli
