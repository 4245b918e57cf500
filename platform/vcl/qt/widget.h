// The Qt widget behind a control: for code that is Qt's anyway (tests that
// drive the window with QTest, the Qt backend itself).
#pragma once

class QWidget;
class TControl;

namespace vcl {

// nullptr for nullptr or a control whose widget is gone.
QWidget* WidgetOf(const TControl* control);

}  // namespace vcl
