#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include "platform/vcl/qt/widget.h"
#include "tests/support/fixtures.h"

namespace ampflash::test {

// Qt maps and activates a shown window later, from its event loop.
void WaitUntilShown(TForm1* form) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(vcl::WidgetOf(form)));
    ASSERT_TRUE(QTest::qWaitForWindowActive(vcl::WidgetOf(form)));
}

void ProcessEventsFor(int ms) {
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (t.elapsed() < ms);
}

}  // namespace ampflash::test
