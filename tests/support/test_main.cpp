// The main of every test program: Qt on the offscreen platform unless the
// environment names another, one QApplication, the application object
// initialised as the program's entry does it.
//
// COM1..COM4 stand for this machine's serial devices, numbered in a file under
// the user's state directory. A test sees neither: the device root is an
// empty tree and the state directory a fresh one (a test that needs devices
// builds its own tree), and programs the tests start inherit both.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/vcl/vcl.h"

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string isolated = (std::filesystem::temp_directory_path() / "ampflash-test-XXXXXX").string();
    if (!mkdtemp(isolated.data())) return 1;
    std::filesystem::create_directories(isolated + "/devices");
    std::filesystem::create_directories(isolated + "/state");
    setenv("AMPFLASH_TEST_DEVICE_ROOT", (isolated + "/devices").c_str(), 1);
    setenv("XDG_STATE_HOME", (isolated + "/state").c_str(), 1);

    ::testing::InitGoogleTest(&argc, argv);
    int result;
    {
        QApplication app(argc, argv);
        Application->Initialize();
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(isolated, ignored);
    return result;
}
