// The Qt implementations of MessageBoxA and RedrawWindow.
#include <QApplication>
#include <QMessageBox>

#include "platform/vcl/qt/internal.h"
#include "platform/vcl/qt/text.h"
#include "platform/vcl/vcl.h"
#include "platform/win32/ui_hooks.h"

namespace {

// MB_ICON* values: the icon nibble of the box style.
constexpr UINT kIconMask = 0xF0;
constexpr UINT kIconStop = 0x10;
constexpr UINT kIconQuestion = 0x20;
constexpr UINT kIconInformation = 0x40;

int QtMessageBox(const platform::MessageBoxCall& call) {
    // A handle that is not a live form's: the box has no owner.
    TForm* owner = TForm::FromHandle(call.owner);
    QMessageBox box(owner ? vcl::WidgetOf(owner) : nullptr);
    // The texts may come from an update file: never markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(vcl::DecodeAnsi(call.text));
    box.setWindowTitle(vcl::PlainWindowTitle(vcl::DecodeAnsi(call.caption)));
    switch (call.type & kIconMask) {
        case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
        case kIconStop: box.setIcon(QMessageBox::Critical); break;
        case kIconQuestion: box.setIcon(QMessageBox::Question); break;
        case kIconInformation: box.setIcon(QMessageBox::Information); break;
        default: box.setIcon(QMessageBox::NoIcon); break;
    }
    // The system asks only for MB_OK boxes; any box is answered with OK.
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return IDOK;
}

void QtRedraw(HWND hwnd, UINT flags) {
    TForm* form = TForm::FromHandle(hwnd);
    if (!form || !(flags & RDW_UPDATENOW) || !qApp) return;
    // Paint what has been invalidated (a caption, a check mark, a bar)
    // now, not the whole window: the update request Qt has queued for the
    // window is delivered at once.
    QCoreApplication::sendPostedEvents(vcl::WidgetOf(form), QEvent::UpdateRequest);
    // Let the window system's housekeeping through (expose, pings, the
    // window manager). While a handler runs, user input is processed too,
    // but only to be decided by the handler's input filter: lost when its
    // target is disabled now, kept for later otherwise.
    QCoreApplication::processEvents(TApplication::InHandler() ? QEventLoop::AllEvents
                                                              : QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

namespace vcl {

void InstallWin32Ui() {
    platform::SetMessageBoxImpl(&QtMessageBox);
    platform::SetRedrawImpl(&QtRedraw);
}

void RemoveWin32Ui() {
    platform::SetMessageBoxImpl({});
    platform::SetRedrawImpl({});
}

}  // namespace vcl
