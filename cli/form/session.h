// The window's own code, driven as a person would drive it: on Linux on Qt's
// offscreen platform (unless QT_QPA_PLATFORM names another that can start:
// see cli/form/qt_platform.h), on Windows hidden (cli/form/form_host.h).
//
// Every message box becomes the line "CAPTION: TEXT" on stderr (decoded from
// CP932 to UTF-8) and is answered with OK at once; the session remembers the
// error code of the last box from the window's error table and whether the
// completion box came.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Unit1.h"
#include "platform/file_failure.h"
#include "platform/serial/port_failure.h"

namespace cli {

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    TForm1& form() { return *Form1; }

    // FILE SELECT with `path` chosen in the open dialog. True when the file
    // was accepted (FileType 1 or 2). `shown_as` names the file in the
    // reasons under a box, when `path` is not how the user named it.
    bool SelectFile(const std::string& path, const std::string& shown_as = {});
    // START.
    void Start();
    // QUIT: closes the file, the port object and the window.
    void Quit();

    // The error code of the last box that came from the error table, or -1.
    int last_error() const { return last_error_; }
    // "Firmware update completed !" was shown.
    bool completed() const { return completed_; }
    // The framework's error box was shown (an exception left a handler).
    bool exception_shown() const { return exception_shown_; }
    // 10 + the last reported code; 1 when nothing was reported.
    int FailureExit() const;
    // Why the file of the last file box ("Can not open file !", "File format
    // error !" ...) failed, when the system or the check said; printed under
    // that box.
    const std::optional<platform::FileFailure>& file_failure() const { return file_failure_; }

    // Runs before a box's line is printed (the progress display ends its
    // line), with the box's text and caption as the window passed them and
    // why a port failed, when one did since the last box (else null).
    std::function<void(const std::string& text, const std::string& caption, const platform::PortFailure* failure)>
        before_box;
    // False: a box without an icon (the completion box) is not printed.
    bool print_plain_boxes = true;

private:
    int OnBox(const std::string& text, const std::string& caption, unsigned type);

    std::shared_ptr<void> host_;  // what the form runs on
    std::string selected_;  // the path given to FILE SELECT
    std::optional<platform::FileFailure> file_failure_;
    int last_error_ = -1;
    bool completed_ = false;
    bool exception_shown_ = false;
    bool quit_ = false;
};

}  // namespace cli
