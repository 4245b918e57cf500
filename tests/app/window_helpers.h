// Helpers of the window tests.
#pragma once

#include <QPoint>
#include <QWidget>
#include <cmath>
#include <string>
#include <vector>

#include "platform/vcl/backend.h"
#include "platform/vcl/qt/widget.h"
#include "serial/Comm.h"
#include "tests/support/fixtures.h"

namespace ampflash::test {

// Design pixels (120 per inch) to the screen, as the form scales them.
inline int Scaled(int design) { return static_cast<int>(std::lround(design * vcl::ScreenDpi() / 120.0)); }

// The centre of `w` in its window's coordinates.
inline QPoint CentreInWindow(const QWidget* w) { return w->mapTo(w->window(), w->rect().center()); }

// A pseudo-terminal pair; the slave serves as COM<n> through AMPFLASH_COM<n>.
class PtyPort {
public:
    explicit PtyPort(int com_number);
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

private:
    int master_ = -1;
    std::string variable_;
};

// Watches CloseHandle calls.
class CloseHandleLog {
public:
    CloseHandleLog();
    ~CloseHandleLog();
    int CountFor(HANDLE h) const;
    std::vector<HANDLE> closed;
};

}  // namespace ampflash::test
