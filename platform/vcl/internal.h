// What the parts of the Qt layer share and the application code does not see.
#pragma once

#include <QString>
#include <string>

class QObject;
class QWidget;
class TForm;

namespace vcl {

// "True"/"False", decimal numbers; throw Exception on anything else.
bool ParseBool(const std::string& property, const std::string& value);
int ParseInt(const std::string& property, const std::string& value);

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

// Screen logical dots per inch (the design scale's numerator).
double ScreenDpi();

}  // namespace vcl
