#include "cli/form/form_host.h"

#include <QApplication>

#include "cli/form/qt_platform.h"
#include "platform/vcl/vcl.h"

namespace cli {
namespace {

// Qt keeps pointers to these for the life of the application. Qt reads its
// own options (-style, --title...) from argv; the user's arguments are ours.
int g_qt_argc = 1;
char g_qt_name[] = "ampflash";
char* g_qt_argv[] = {g_qt_name, nullptr};

}  // namespace

std::shared_ptr<void> StartFormHost() { return StartQt(g_qt_argc, g_qt_argv); }

void ShowHostedForm(TForm& form) { form.Show(); }

}  // namespace cli
