// TApplication: start-up, the message loop, the error box, and click
// handlers that run to completion while input waits.
#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "platform/vcl/backend.h"
#include "platform/vcl/qt/internal.h"
#include "platform/vcl/vcl.h"
#include "platform/win32/ui_hooks.h"

namespace vcl {
// win32_ui.cpp
void InstallWin32Ui();
void RemoveWin32Ui();
}  // namespace vcl

namespace {

// While a handler runs, nothing of the window's user input reaches the
// controls. The filter decides at the moment the input arrives (during the
// repaints and message boxes of the handler): input aimed at a control that
// is disabled then is lost; input aimed at an enabled control is kept and
// delivered after the handler returns; a request to close a form waits for
// the handler too. Input to other windows (message boxes, the file dialog)
// passes.
class HandlerInputFilter : public QObject {
public:
    bool eventFilter(QObject* receiver, QEvent* ev) override {
        if (replaying_key_) {
            // A kept key goes to its widget as a plain key: Qt would run a
            // key press through the shortcuts again, and the shortcut was
            // decided when the key came (it had no enabled target then, or
            // came as a Shortcut event of its own). Claiming the override
            // query keeps a shortcut that has become enabled since (START)
            // from firing.
            if (ev->type() == QEvent::ShortcutOverride || ev->type() == QEvent::Shortcut) {
                ev->accept();
                return true;
            }
            return false;
        }
        if (replaying_) return false;
        switch (ev->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::ContextMenu:
                return DecideInput(receiver, ev);
            case QEvent::Close:
                return HoldClose(receiver, ev);
            default:
                return false;
        }
    }

    // The handler has returned: input passes again.
    void StopDeciding() { replaying_ = true; }

    // Delivers what was kept, in the order it came; the filter must still be
    // installed.
    void Replay() {
        StopDeciding();
        auto deferred = std::move(deferred_);
        auto closes = std::move(closes_);
        for (auto& [target, ev] : deferred) {
            if (!target) continue;
            const bool key = ev->type() == QEvent::KeyPress || ev->type() == QEvent::KeyRelease;
            replaying_key_ = key;
            QCoreApplication::sendEvent(target, ev.get());
            replaying_key_ = false;
        }
        for (auto& w : closes)
            if (w) w->close();
    }

private:
    bool DecideInput(QObject* receiver, QEvent* ev) {
        QWidget* target = nullptr;
        if (auto* w = qobject_cast<QWidget*>(receiver)) {
            if (!vcl::FormOf(w)) return false;  // not one of our windows
            target = w;
        } else if (ev->type() == QEvent::Shortcut) {
            // A window-level shortcut (Enter, Esc) is aimed at the button it
            // would click now.
            QObject* parent = receiver->parent();
            if (!vcl::FormOf(qobject_cast<QWidget*>(parent))) return false;
            target = vcl::ShortcutTarget(receiver);
            if (target) return Keep(receiver, ev, target);
            ev->accept();
            return true;
        } else {
            // The form's window passes input on to its widgets; it is
            // decided there.
            return false;
        }
        // A pure query: the shortcut machinery asks the focus widget whether
        // it wants the key itself. Answer no; the key or shortcut that
        // follows is decided here as well.
        if (ev->type() == QEvent::ShortcutOverride) return false;
        // Pointer movement carries no action; dropping it keeps hover and
        // drags from changing anything before the handler ends.
        if (ev->type() == QEvent::MouseMove) {
            ev->accept();
            return true;
        }
        return Keep(receiver, ev, target);
    }

    bool Keep(QObject* receiver, QEvent* ev, QWidget* target) {
        if (target->isEnabled() && target->isVisible()) deferred_.emplace_back(receiver, ev->clone());
        ev->accept();
        return true;
    }

    bool HoldClose(QObject* receiver, QEvent* ev) {
        auto* w = qobject_cast<QWidget*>(receiver);
        TForm* form = w ? vcl::FormOf(w) : nullptr;
        if (!form || vcl::WidgetOf(form) != w) return false;
        ev->ignore();
        closes_.emplace_back(w);
        return true;
    }

    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> deferred_;
    std::vector<QPointer<QWidget>> closes_;
    bool replaying_ = false, replaying_key_ = false;
};

// The filters of the click handlers that run now, the innermost last: a
// handler may start from the error box of another that has returned.
std::vector<std::unique_ptr<HandlerInputFilter>> g_filters;

void EndFilter() {
    if (qApp) qApp->removeEventFilter(g_filters.back().get());
    g_filters.pop_back();
}

}  // namespace

namespace vcl {

bool PrepareMessageLoop() {
    if (!qApp) return false;
    QApplication::setQuitOnLastWindowClosed(false);
    return true;
}

void RunMessageLoop() { QApplication::exec(); }

void EndMessageLoop() { QCoreApplication::exit(0); }

void HoldInput() {
    g_filters.push_back(std::make_unique<HandlerInputFilter>());
    if (qApp) qApp->installEventFilter(g_filters.back().get());
}

void StopHoldingInput() { g_filters.back()->StopDeciding(); }

void ReleaseInput() {
    g_filters.back()->Replay();
    EndFilter();
}

std::unique_ptr<Exception> UnknownHandlerFailure() {
    EndFilter();
    throw;
}

}  // namespace vcl

void TApplication::Initialize() {
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "ampflash-gui";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        owns_toolkit_ = true;
    }
    // A caption is exactly the text the program gives it, an empty one too.
    // Without a display name Qt titles a window with an empty caption by the
    // program's file name on X11; with an empty one (an empty string: a null
    // one counts as none) every title is the caption as it is.
    QGuiApplication::setApplicationDisplayName(QStringLiteral(""));
    vcl::InstallFontSubstitutes();
    vcl::InstallStockStyle();
    vcl::InstallWin32Ui();
}

void TApplication::ReleaseToolkit() {
    if (!owns_toolkit_) return;
    vcl::RemoveWin32Ui();
    delete qApp;
    owns_toolkit_ = false;
}

void TApplication::CallLater(unsigned milliseconds, std::function<void()> callback) {
    QTimer::singleShot(static_cast<int>(milliseconds), std::move(callback));
}

namespace {

// Wake() writes a byte to a pipe (what a signal handler may do); the loop
// watches its other end.
struct WakePipe {
    int fds[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void()> handler;
};

WakePipe g_wake;
std::atomic<int> g_wake_write_fd{-1};

}  // namespace

void TApplication::SetWakeHandler(std::function<void()> handler) {
    g_wake.handler = std::move(handler);
    if (!g_wake.handler || g_wake.notifier) return;
    if (::pipe2(g_wake.fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_wake.notifier = std::make_unique<QSocketNotifier>(g_wake.fds[0], QSocketNotifier::Read);
    QObject::connect(g_wake.notifier.get(), &QSocketNotifier::activated, [] {
        char drain[16];
        while (::read(g_wake.fds[0], drain, sizeof drain) > 0) {
        }
        if (g_wake.handler) g_wake.handler();
    });
    g_wake_write_fd = g_wake.fds[1];
}

void TApplication::Wake() {
    const int fd = g_wake_write_fd;
    if (fd < 0) return;
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
}

void TApplication::CloseModal() {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
}
