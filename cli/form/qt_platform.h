// The Qt application of a command: on the platform QT_QPA_PLATFORM names
// (offscreen when it names none), and never an abort for want of a display.
#pragma once

#include <memory>

class QApplication;

namespace cli {

// Starts Qt on the platform QT_QPA_PLATFORM names, falling back to the
// offscreen platform when that one cannot start (no X server behind DISPLAY,
// a plugin that is not installed); the fallback is said in one line on
// stderr. On the offscreen platform Qt's own notes are not shown.
// `argc` and `argv` must live as long as the application.
std::unique_ptr<QApplication> StartQt(int& argc, char** argv);

}  // namespace cli
