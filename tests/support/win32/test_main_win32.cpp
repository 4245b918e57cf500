// The main of the Windows test programs that show the window: the
// application object initialised as the program's entry does it, on the
// window toolkit's Win32 backend.
#include <gtest/gtest.h>

#include "platform/vcl/vcl.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Application->Initialize();
    return RUN_ALL_TESTS();
}
