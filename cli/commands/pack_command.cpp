// ampflash pack: makes an update file from the three programs.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/base/cli.h"
#include "cli/commands/commands.h"
#include "cli/base/text.h"
#include "platform/regular_file.h"
#include "platform/standard_output.h"
#include "updatefile/builder/update_file_builder.h"

namespace cli {
namespace {

// Printed, followed by kHelp, only when --help is given. The two model names it lists are the ones
// CheckModel compares against exactly.
constexpr std::string_view kUsage =
    "usage: ampflash pack --model PX-K4200LM|MQDX318KPZ --title TEXT\n"
    "                     [--display FILE] [--control FILE] [--decoder FILE] -o OUT.BIN|-\n";

// Each refusal listed here returns through Usage() from CheckModel, TitleBytes, ReadPrograms or
// the builder's Validate. Only a failed Save or a failed write to standard output returns
// kExitFailure instead.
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

// These are the file type numbers that the help text states. CheckModel picks one, ForFileType
// gives it to the builder, and PrintSummary prints it.
constexpr int kFileTypePXK4200LM = 1;
constexpr int kFileTypeMQDX318KPZ = 2;
constexpr int kProgramCount = 3;  // DISPLAY, CONTROL, DECODER, in the file's order
// This is the index of DECODER in inputs and programs. DISPLAY and CONTROL sit below it and get
// the 24-bit offset limit in ReadPrograms. A path at this index is refused for the MQDX318KPZ.
constexpr int kDecoder = 2;

// One program option holds the flag that ParseArgs matches, the section name that the summary
// prints, and the path. The path stays unset until the flag is seen. A repeated flag overwrites
// the earlier path.
struct Input {
    const char* option;
    const char* name;
    std::optional<std::string> path;
};

// model, title and output stay unset until given, and ParseArgs refuses a request that lacks any
// of them, so the later steps dereference them freely. inputs is in file order, so an index names
// the same section in programs[] and in the layout starts.
struct PackRequest {
    std::optional<std::string> model, title, output;
    Input inputs[kProgramCount] = {{"--display", "DISPLAY", {}}, {"--control", "CONTROL", {}}, {"--decoder", "DECODER", {}}};
    bool help = false;
};

// Every refusal of the request goes through here, so each one returns the status that UsageError
// gives for "pack".
int Usage(const std::string& why) { return UsageError("pack", why); }

// Reads a program file; empty reason on success, else why not with the
// system's words. Files that cannot fit are refused before they are read.
std::string ReadProgram(const std::string& path, std::uint64_t limit, updatefile::Bytes* out) {
    using Outcome = platform::RegularFileRead::Outcome;
    // The limit lets ReadRegularFile answer kTooLarge, with the size it found, instead of filling
    // out.
    const platform::RegularFileRead read = platform::ReadRegularFile(path, limit, out);
    switch (read.outcome) {
        case Outcome::kRead: return {};
        case Outcome::kSystemError: return "cannot read " + path + ": " + read.reason;
        case Outcome::kDirectory: return "cannot read " + path + ": it is a directory";
        case Outcome::kNotRegular: return path + " is not a regular file";
        // The message carries the size that was found, e.g. "big.bin is too large for an update
        // file (20000000 bytes)".
        case Outcome::kTooLarge:
            return path + " is too large for an update file (" + std::to_string(read.size) + " bytes)";
    }
    // This is reached only for an Outcome value that the switch does not list, since every listed
    // case returns.
    return "cannot read " + path;
}

// The options; "" when they read, else the usage error.
std::string ParseArgs(const std::vector<std::string>& args, PackRequest* req) {
    ArgReader r(args);
    while (r.Next()) {
        // --help ends parsing at once. Arguments after it, even unknown ones, are not checked, and
        // neither are the missing-option checks below.
        if (!r.IsPositional() && IsHelp(r.Current())) {
            req->help = true;
            return {};
        }
        std::string v;
        bool matched = false;
        // Every Input whose flag matches takes the value. An empty value is refused, so a given
        // program path is never "".
        for (Input& in : req->inputs) {
            if (!r.Is(in.option)) continue;
            if (!r.Value(&v) || v.empty()) return std::string(in.option) + " needs a file";
            in.path = v;
            matched = true;
        }
        if (matched) continue;
        if (r.Is("--model")) {
            // --model and --title accept an empty value here, unlike the program options and -o.
            // An empty model then fails CheckModel's comparison.
            if (!r.Value(&v)) return "--model needs a value";
            req->model = v;
        } else if (r.Is("--title")) {
            if (!r.Value(&v)) return "--title needs a value";
            req->title = v;
        } else if (r.Is("-o") || r.Is("--output")) {
            // "-" is a valid value: PackCommand takes it to mean standard output.
            if (!r.Value(&v) || v.empty()) return "-o needs a file name";
            req->output = v;
        } else if (r.IsPositional()) {
            return "unexpected argument '" + r.Current() + "'";
        } else {
            return "unknown option " + r.Current();
        }
    }
    // These checks run only after every argument was read, so an unknown option is reported before
    // a missing one.
    if (!req->model) return "--model is missing";
    if (!req->title) return "--title is missing";
    if (!req->output) return "-o OUT.BIN is missing";
    return {};
}

// The model's file type and what it refuses; "" when the request fits it.
std::string CheckModel(const PackRequest& req, int* file_type) {
    // The comparison is an exact, case-sensitive string match, so "px-k4200lm" is refused.
    if (*req.model == updatefile::kModelPXK4200LM) {
        *file_type = kFileTypePXK4200LM;
    } else if (*req.model == updatefile::kModelMQDX318KPZ) {
        *file_type = kFileTypeMQDX318KPZ;
    } else {
        return "the model must be PX-K4200LM or MQDX318KPZ, not '" + *req.model + "'";
    }
    // This is checked before any file is read, so a refused DECODER path is never opened.
    if (*file_type == kFileTypeMQDX318KPZ && req.inputs[kDecoder].path)
        return "the MQDX318KPZ has no decoder flash: the writer never offers a DECODER section for it";
    // Only whether a path was given counts here. Empty file contents are caught later in
    // ReadPrograms, once the files are read.
    if (!req.inputs[0].path && !req.inputs[1].path && !req.inputs[2].path)
        return "nothing to pack: give at least one of --display, --control and --decoder";
    return {};
}

// The title as the file stores it (CP932); "" when it fits.
std::string TitleBytes(const std::string& title, std::string* ansi) {
    std::string lacking;
    // lacking receives the text that names what could not be converted, and it is spliced into the
    // message.
    const std::optional<std::string> converted = AnsiFromUtf8(title, &lacking);
    if (!converted) return "the title has " + lacking + ", which the Japanese Windows code page (CP932) lacks";
    // The limit applies to the converted bytes, not to the UTF-8 input. A kana takes three bytes
    // in UTF-8 but two in CP932, so 100 kana (300 UTF-8 bytes) give 200 bytes and fit.
    if (converted->size() > updatefile::kMaxTitleLength)
        return "the title is " + std::to_string(converted->size()) + " bytes in CP932; at most 255 fit";
    *ansi = *converted;
    return {};
}

// Reads the programs given; "" when each was read.
std::string ReadPrograms(const PackRequest& req, updatefile::Bytes (&programs)[kProgramCount]) {
    // The programs[i] of an option not given stays an empty Bytes.
    for (int i = 0; i < kProgramCount; ++i) {
        if (!req.inputs[i].path) continue;
        // DISPLAY and CONTROL must leave the next section's start inside 24
        // bits; the DECODER ends the file, which may not reach 4 GiB.
        const std::uint64_t limit = i < kDecoder ? updatefile::kMaxOffset : updatefile::kMaxFileSize;
        // The first unreadable program ends the loop, and the later ones are not read.
        if (const std::string why = ReadProgram(*req.inputs[i].path, limit, &programs[i]); !why.empty()) return why;
    }
    // A file with nothing in it would be accepted by the check and then
    // refused by every write ("Please check \"OPTION\" !").
    if (programs[0].empty() && programs[1].empty() && programs[2].empty())
        return "every program given is empty: the update file would hold nothing to write";
    return {};
}

// "-o -": the file itself goes to standard output, which must not be a
// terminal.
int WriteToStandardOutput(const updatefile::UpdateFileBuilder& b) {
    // Build gives the whole file as bytes for one fwrite. Its error is reported as a usage error,
    // in the same way as Validate's.
    const updatefile::BuildResult built = b.Build();
    if (!built.ok()) return Usage("these programs do not fit: " + built.error);
    // The conditions are evaluated in order, so nothing is written unless the stream was set to
    // binary. Because main ignores a broken pipe, a reader that went away shows up only as a short
    // fwrite or a failed fflush, and both count as failure.
    if (!platform::StandardOutputBinary() ||
        std::fwrite(built.bytes.data(), 1, built.bytes.size(), stdout) != built.bytes.size() ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "ampflash pack: cannot write to standard output\n");
        return kExitFailure;
    }
    return kExitOk;
}

void PrintSummary(const PackRequest& req, int file_type, const updatefile::UpdateFileBuilder& b,
                  const updatefile::Bytes (&programs)[kProgramCount], bool to_stdout) {
    // With "-o -", standard output carries the file itself, so a summary written there would
    // become part of the update file.
    std::FILE* summary = to_stdout ? stderr : stdout;
    const updatefile::Layout l = b.GetLayout();
    std::fprintf(summary, "%s: %s (file type %d), %llu bytes\n",
                 to_stdout ? "(standard output)" : Printable(*req.output).c_str(), req.model->c_str(), file_type,
                 static_cast<unsigned long long>(l.file_size));
    // These are in the same order as inputs and programs, so index i names, locates and sizes one
    // section.
    const std::uint64_t starts[kProgramCount] = {l.display_start, l.control_start, l.decoder_start};
    for (int i = 0; i < kProgramCount; ++i) {
        std::fprintf(summary, "  %-8s start %8llu  size %8zu\n", req.inputs[i].name,
                     static_cast<unsigned long long>(starts[i]), programs[i].size());
    }
}

}  // namespace

// The order is parse, help, model, title, programs, validate, then write. Each refusal returns
// before any output exists, so OUT.BIN is touched only after every check has passed.
int PackCommand(const std::vector<std::string>& args) {
    PackRequest req;
    if (const std::string why = ParseArgs(args, &req); !why.empty()) return Usage(why);
    if (req.help) {
        // Help is answered before the model or the title is looked at, so "pack --help" needs no
        // other option.
        std::printf("%s\n%s", kUsage.data(), kHelp.data());
        return kExitOk;
    }
    int file_type = 0;
    if (const std::string why = CheckModel(req, &file_type); !why.empty()) return Usage(why);
    std::string title;
    if (const std::string why = TitleBytes(*req.title, &title); !why.empty()) return Usage(why);
    updatefile::Bytes programs[kProgramCount];
    if (const std::string why = ReadPrograms(req, programs); !why.empty()) return Usage(why);

    updatefile::UpdateFileBuilder b;
    b.ForFileType(file_type).Title(title).Display(programs[0]).Control(programs[1]).Decoder(programs[2]);
    // Validation comes before the terminal check and the write, so a layout that does not fit
    // creates no output.
    if (const std::string why = b.Validate(); !why.empty()) return Usage("these programs do not fit: " + why);

    const bool to_stdout = *req.output == "-";
    // A binary file is never sent to a terminal. This is refused as a usage error, while a failure
    // of the write itself is kExitFailure.
    if (to_stdout && platform::StandardOutputIsTerminal())
        return Usage("standard output is a terminal: give -o FILE, or send it to a pipe or a file");
    if (to_stdout) {
        if (const int status = WriteToStandardOutput(b); status != kExitOk) return status;
    } else if (const std::string why = b.Save(*req.output); !why.empty()) {
        std::fprintf(stderr, "ampflash pack: %s\n", why.c_str());
        return kExitFailure;
    }
    // The summary is printed only after the file was completely written.
    PrintSummary(req, file_type, b, programs, to_stdout);
    return kExitOk;
}

}  // namespace cli
