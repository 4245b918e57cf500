// What the parts of the Qt backend share.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/vcl/qt/widget.h"

class QObject;
class TForm;

namespace vcl {

// A control's widget. The form's widget owns its children's; a control
// outlived by its widget deletes it.
struct Native {
    explicit Native(QWidget* w) : widget(w) {}
    QPointer<QWidget> widget;
};

// A window title that Qt shows exactly: its "[*]" placeholder escaped.
QString PlainWindowTitle(const QString& text);

// The form whose window holds `w` (the form's own widget included).
TForm* FormOf(const QWidget* w);
// The widget that a window-level shortcut (Enter, Esc) of a form would click
// now; nullptr when `shortcut` is not one of them or there is nothing to click.
QWidget* ShortcutTarget(const QObject* shortcut);

// Maps the Windows font names the forms use to local fonts of the same
// metrics (QFont substitutions).
void InstallFontSubstitutes();

// Check boxes and radio buttons in the stock controls' proportions.
void InstallStockStyle();

}  // namespace vcl
