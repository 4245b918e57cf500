// QUIT: closes the handles and the port, then the window.
#include <QTest>
#include <cstdio>
#include <string>

#include "tests/app/window_helpers.h"

namespace ampflash::test {
namespace {

using Quit = Form1Test;

HANDLE OpenForReading(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_F(Quit, WithNothingOpenItOnlyClosesTheWindow) {
    CloseHandleLog closes;
    QTest::mouseClick(vcl::WidgetOf(form->Button7), Qt::LeftButton);
    EXPECT_TRUE(closes.closed.empty());
    EXPECT_FALSE(vcl::WidgetOf(form)->isVisible());
}

TEST_F(Quit, ClosesEachHandleOnceAndDestroysThePort) {
    // The one being checked and the accepted one: two files.
    const std::string paths[] = {std::string(AMPFLASH_BUILD_DIR) + "/quit_test_check.bin",
                                 std::string(AMPFLASH_BUILD_DIR) + "/quit_test_write.bin"};
    for (const std::string& path : paths) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("x", f);
        std::fclose(f);
    }
    form->hCheckFile = OpenForReading(paths[0]);
    form->hWriteFile = OpenForReading(paths[1]);
    ASSERT_NE(form->hCheckFile, INVALID_HANDLE_VALUE);
    ASSERT_NE(form->hWriteFile, INVALID_HANDLE_VALUE);
    const HANDLE check = form->hCheckFile, write = form->hWriteFile;
    PtyPort com4(4);
    Comm = new TComm;
    ASSERT_EQ(Comm->Open(3, 57600), 1);
    form->CommOpen = 1;
    const HANDLE port = Comm->hComm;

    CloseHandleLog closes;
    QTest::mouseClick(vcl::WidgetOf(form->Button7), Qt::LeftButton);

    ASSERT_EQ(closes.closed.size(), 3u);
    EXPECT_EQ(closes.closed[0], check);
    EXPECT_EQ(closes.closed[1], write);
    EXPECT_EQ(closes.closed[2], port) << "destroying the port object closes the port";
    EXPECT_EQ(form->hCheckFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(form->hWriteFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(form->CommOpen, 0);
    EXPECT_FALSE(vcl::WidgetOf(form)->isVisible());
    EXPECT_TRUE(boxes.calls.empty()) << "no confirmation asked";

    // The fixture's teardown finds nothing left to close.
    closes.closed.clear();
    TearDown();
    EXPECT_TRUE(closes.closed.empty());
    for (const std::string& path : paths) std::remove(path.c_str());
}

}  // namespace
}  // namespace ampflash::test
