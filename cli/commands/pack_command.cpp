// ampflash pack: makes an update file from the three programs.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cli/base/cli.h"
#include "cli/commands/commands.h"
#include "cli/base/text.h"
#include "updatefile/builder/update_file_builder.h"

namespace cli {
namespace {

constexpr std::string_view kUsage =
    "usage: ampflash pack --model PX-K4200LM|MQDX318KPZ --title TEXT\n"
    "                     [--display FILE] [--control FILE] [--decoder FILE] -o OUT.BIN|-\n";

constexpr std::string_view kHelp =
    "Makes the update file OUT.BIN for one of the two models from the programs\n"
    "given, with both check bytes right, in the layout the writer reads:\n"
    "header, DISPLAY, one byte, CONTROL, one byte, DECODER, two bytes.\n"
    "\n"
    "  --model M      PX-K4200LM (file type 1) or MQDX318KPZ (file type 2)\n"
    "  --title TEXT   the title the window shows, stored in the Japanese Windows\n"
    "                 code page (CP932): at most 255 bytes there\n"
    "  --display F, --control F, --decoder F\n"
    "                 the programs; at least one; a program left out is empty\n"
    "  -o OUT.BIN     the file to write. It is written beside OUT.BIN and then\n"
    "                 renamed over it, so OUT.BIN is replaced only by a complete\n"
    "                 file (a writer reading it keeps its old bytes) and a failed\n"
    "                 pack leaves it as it was. -o - writes the file to standard\n"
    "                 output (not to a terminal); the summary then goes to\n"
    "                 standard error.\n"
    "\n"
    "Refused, with exit status 2: a model other than the two, a title that is\n"
    "longer than 255 bytes or has a character CP932 lacks (named, with its\n"
    "position), a program that cannot be read (with the system's reason),\n"
    "programs that are all empty, programs so large that a section would start\n"
    "beyond the 24-bit offsets of the header, and a DECODER program for the\n"
    "MQDX318KPZ, which has no decoder flash: the writer never offers a DECODER\n"
    "section of such a file.\n"
    "Exit status 1 when OUT.BIN cannot be written.\n";

struct Input {
    const char* option;
    const char* name;
    std::optional<std::string> path;
};

// Reads a program file; empty reason on success, else why not with the
// system's words. Files that cannot fit are refused before they are read.
std::string ReadProgram(const std::string& path, std::uint64_t limit, updatefile::Bytes* out) {
    auto system = [&path](int error) { return "cannot read " + path + ": " + std::strerror(error); };
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return system(errno);
    if (S_ISDIR(st.st_mode)) return "cannot read " + path + ": it is a directory";
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return path + " is too large for an update file (" + std::to_string(st.st_size) + " bytes)";
    std::ifstream f(path, std::ios::binary);
    if (!f) return system(errno);
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) return system(errno);
    return {};
}

}  // namespace

int PackCommand(const std::vector<std::string>& args) {
    std::optional<std::string> model, title, output;
    Input inputs[3] = {{"--display", "DISPLAY", {}}, {"--control", "CONTROL", {}}, {"--decoder", "DECODER", {}}};
    ArgReader r(args);
    auto usage = [](const std::string& why) { return UsageError("pack", why); };
    while (r.Next()) {
        if (!r.IsPositional() && IsHelp(r.Current())) {
            std::printf("%s\n%s", kUsage.data(), kHelp.data());
            return kExitOk;
        }
        std::string v;
        bool matched = false;
        for (Input& in : inputs) {
            if (!r.Is(in.option)) continue;
            if (!r.Value(&v) || v.empty()) return usage(std::string(in.option) + " needs a file");
            in.path = v;
            matched = true;
        }
        if (matched) continue;
        if (r.Is("--model")) {
            if (!r.Value(&v)) return usage("--model needs a value");
            model = v;
        } else if (r.Is("--title")) {
            if (!r.Value(&v)) return usage("--title needs a value");
            title = v;
        } else if (r.Is("-o") || r.Is("--output")) {
            if (!r.Value(&v) || v.empty()) return usage("-o needs a file name");
            output = v;
        } else if (r.IsPositional()) {
            return usage("unexpected argument '" + r.Current() + "'");
        } else {
            return usage("unknown option " + r.Current());
        }
    }
    if (!model) return usage("--model is missing");
    if (!title) return usage("--title is missing");
    if (!output) return usage("-o OUT.BIN is missing");

    int fileType = 0;
    if (*model == updatefile::kModelPXK4200LM) fileType = 1;
    else if (*model == updatefile::kModelMQDX318KPZ) fileType = 2;
    else return usage("the model must be PX-K4200LM or MQDX318KPZ, not '" + *model + "'");
    if (fileType == 2 && inputs[2].path)
        return usage("the MQDX318KPZ has no decoder flash: the writer never offers a DECODER section for it");
    if (!inputs[0].path && !inputs[1].path && !inputs[2].path)
        return usage("nothing to pack: give at least one of --display, --control and --decoder");

    std::string lacking;
    const std::optional<std::string> ansiTitle = AnsiFromUtf8(*title, &lacking);
    if (!ansiTitle)
        return usage("the title has " + lacking + ", which the Japanese Windows code page (CP932) lacks");
    if (ansiTitle->size() > updatefile::kMaxTitleLength)
        return usage("the title is " + std::to_string(ansiTitle->size()) + " bytes in CP932; at most 255 fit");

    updatefile::UpdateFileBuilder b;
    b.ForFileType(fileType).Title(*ansiTitle);
    updatefile::Bytes programs[3];
    for (int i = 0; i < 3; ++i) {
        if (!inputs[i].path) continue;
        // DISPLAY and CONTROL must leave the next section's start inside 24
        // bits; the DECODER ends the file, which may not reach 4 GiB.
        const std::uint64_t limit = i < 2 ? updatefile::kMaxOffset : updatefile::kMaxFileSize;
        if (const std::string why = ReadProgram(*inputs[i].path, limit, &programs[i]); !why.empty())
            return usage(why);
    }
    // A file with nothing in it would be accepted by the check and then
    // refused by every write ("Please check \"OPTION\" !").
    if (programs[0].empty() && programs[1].empty() && programs[2].empty())
        return usage("every program given is empty: the update file would hold nothing to write");
    b.Display(programs[0]).Control(programs[1]).Decoder(programs[2]);
    if (const std::string why = b.Validate(); !why.empty()) return usage("these programs do not fit: " + why);

    // "-o -": the file itself goes to standard output, the summary aside.
    const bool toStdout = *output == "-";
    if (toStdout && isatty(STDOUT_FILENO))
        return usage("standard output is a terminal: give -o FILE, or send it to a pipe or a file");
    if (toStdout) {
        const updatefile::BuildResult built = b.Build();
        if (!built.ok()) return usage("these programs do not fit: " + built.error);
        if (std::fwrite(built.bytes.data(), 1, built.bytes.size(), stdout) != built.bytes.size() ||
            std::fflush(stdout) != 0) {
            std::fprintf(stderr, "ampflash pack: cannot write to standard output\n");
            return kExitFailure;
        }
    } else if (const std::string why = b.Save(*output); !why.empty()) {
        std::fprintf(stderr, "ampflash pack: %s\n", why.c_str());
        return kExitFailure;
    }
    std::FILE* summary = toStdout ? stderr : stdout;
    const updatefile::Layout l = b.GetLayout();
    std::fprintf(summary, "%s: %s (file type %d), %llu bytes\n", toStdout ? "(standard output)" : Printable(*output).c_str(),
                 model->c_str(), fileType, static_cast<unsigned long long>(l.file_size));
    const std::uint64_t starts[3] = {l.display_start, l.control_start, l.decoder_start};
    for (int i = 0; i < 3; ++i) {
        std::fprintf(summary, "  %-8s start %8llu  size %8zu\n", inputs[i].name,
                     static_cast<unsigned long long>(starts[i]), programs[i].size());
    }
    return kExitOk;
}

}  // namespace cli
