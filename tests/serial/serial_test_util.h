// Small scoped helpers for the serial tests: message boxes, Win32 calls and
// environment variables.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/call_hooks.h"
#include "platform/win32/ui_hooks.h"

namespace testutil {

// Records every message box (answering OK) while it lives.
class BoxRecorder {
public:
    BoxRecorder() {
        platform::SetMessageBoxTestHandler([this](const platform::MessageBoxCall& call) {
            boxes.push_back(call);
            return IDOK;
        });
    }
    ~BoxRecorder() { platform::SetMessageBoxTestHandler({}); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const auto& b : boxes) t.push_back(b.text);
        return t;
    }

    std::vector<platform::MessageBoxCall> boxes;
};

// Records the names of the Win32 handle functions called while it lives.
class CallRecorder {
public:
    CallRecorder() {
        platform::SetWin32CallObserver([this](const std::string& f, HANDLE) { calls.push_back(f); });
    }
    ~CallRecorder() { platform::ClearWin32CallHooks(); }
    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    std::vector<std::string> calls;
};

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace testutil
