// The main of every test program: Qt on the offscreen platform unless the
// environment names another, one QApplication, the application object
// initialised as the program's entry does it.
#include <gtest/gtest.h>

#include <QApplication>

#include "platform/vcl/vcl.h"

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    Application->Initialize();
    return RUN_ALL_TESTS();
}
