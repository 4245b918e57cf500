#include "cli/form/session.h"

#include <cstdio>

#include "app/error_table.h"
#include "cli/base/cli.h"
#include "cli/ports/port_reasons.h"
#include "cli/form/form_host.h"
#include "cli/base/text.h"
#include "platform/serial/port_failure.h"
#include "platform/win32/ui_hooks.h"

namespace cli {
namespace {

constexpr const char* kApplicationTitle = "AV-AMP FLASH UPDATER";
// The box that ends a successful run: this text, MB_OK, no icon.
constexpr const char* kCompletedText = "Firmware update completed !";
constexpr unsigned kIconMask = 0xF0;
constexpr unsigned kIconStop = 0x10;  // the framework's error box

}  // namespace

Session::Session() {
    host_ = StartFormHost();
    Application->Initialize();
    Application->Title = kApplicationTitle;
    platform::SetMessageBoxImpl([this](const platform::MessageBoxCall& call) {
        return OnBox(call.text, call.caption, call.type);
    });
    Application->CreateForm(Form1);
    ShowHostedForm(*Form1);
}

Session::~Session() {
    if (!quit_) Quit();
    platform::SetMessageBoxImpl({});
    delete Form1;
    Form1 = nullptr;
    host_.reset();
}

int Session::OnBox(const std::string& text, const std::string& caption, unsigned type) {
    // Why a port failed, if one did: taken once, for the box's line and for
    // whoever watches the run.
    const std::optional<platform::PortFailure> failure = platform::TakePortFailure();
    const int code = ErrorCodeOfBox(text, caption);
    // Why a file failed, under a box about a file only.
    std::optional<platform::FileFailure> file = platform::TakeFileFailure();
    if (file && !IsFileError(code)) file.reset();
    if (file && file->path.empty()) file->path = selected_;
    if (file) file_failure_ = file;
    if (before_box) before_box(text, caption, failure ? &*failure : nullptr);
    if (print_plain_boxes || (type & kIconMask) != 0) {
        std::fprintf(stderr, "%s: %s\n", Printable(Utf8FromAnsi(caption)).c_str(), Printable(Utf8FromAnsi(text)).c_str());
        if (failure) PrintPortFailure(stderr, *failure);  // why, under the box that a port's failure led to
        if (file) std::fprintf(stderr, "  %s\n", Printable(platform::DescribeFileFailure(*file)).c_str());
    }
    std::fflush(stderr);
    if (code >= 0) last_error_ = code;
    if (text == kCompletedText && (type & kIconMask) == 0) completed_ = true;
    if ((type & kIconMask) == kIconStop && caption == kApplicationTitle) exception_shown_ = true;
    return IDOK;
}

bool Session::SelectFile(const std::string& path, const std::string& shown_as) {
    selected_ = shown_as.empty() ? path : shown_as;
    TOpenDialog::SetExecuteHook([&path](TOpenDialog& dialog) {
        dialog.FileName = path;
        return true;
    });
    Form1->Button5->Click();
    TOpenDialog::SetExecuteHook({});
    return Form1->FileType == kFileTypePXK4200LM || Form1->FileType == kFileTypeMQDX318KPZ;
}

void Session::Start() { Form1->Button6->Click(); }

void Session::Quit() {
    if (quit_) return;
    quit_ = true;
    Form1->Button7->Click();
}

int Session::FailureExit() const { return last_error_ >= 0 ? kExitReportedBase + last_error_ : kExitFailure; }

}  // namespace cli
