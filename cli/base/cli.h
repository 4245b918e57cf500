// The command line front end: shared pieces of the commands.
//
// Exit codes: 0 success; 2 a usage error (the command line cannot be carried
// out as given); 10 + code when the window's code reported the failure with
// that error code; 1 for anything else (an output file that cannot be
// written, a failure nobody reported).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitReportedBase = 10;  // + the reported error code

inline constexpr const char* kProgramVersion = AMPFLASH_VERSION;  // from the project version

// "ampflash CMD: WHY" and "see 'ampflash CMD --help'" on stderr: a short
// error stays short, the whole usage is one option away. Returns 2.
int UsageError(std::string_view command, const std::string& why);

// A reader that goes away (`ampflash write ... | head`) makes output fail
// instead of ending the process.
void IgnoreBrokenPipe();

// True for "-h" and "--help".
bool IsHelp(const std::string& arg);

// `s` in lower case (ASCII).
std::string Lower(std::string s);

// The model an update file of this type is for ("PX-K4200LM", "MQDX318KPZ");
// "" for a type the window does not accept.
const char* ModelName(int fileType);

// The bit rates the window offers, in the order of its radio buttons.
inline constexpr int kRates[] = {57600, 38400, 19200, 9600};
// The value of --rate as one of kRates; "" when it is one, else why not.
std::string ParseRate(const std::string& value, int* rate);

// A small option reader: "--name VALUE" or "--name=VALUE", flags, and
// positional arguments, in any order. "--" ends the options.
class ArgReader {
public:
    explicit ArgReader(const std::vector<std::string>& args) : args_(args) {}
    // False when no argument is left.
    bool Next();
    // The current argument is the option `name` (with or without "=VALUE").
    bool Is(std::string_view name) const;
    // The option's value: after "=" or the next argument. False if missing.
    bool Value(std::string* out);
    // The current argument is not an option (or comes after "--").
    bool IsPositional() const;
    const std::string& Current() const { return current_; }

private:
    const std::vector<std::string>& args_;
    std::size_t next_ = 0;
    std::string current_;
    bool options_ended_ = false;
    bool positional_ = false;
};

}  // namespace cli
