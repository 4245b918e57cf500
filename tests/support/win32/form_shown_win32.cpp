#include "tests/support/fixtures.h"

namespace ampflash::test {

// ShowWindow has shown the window by the time TForm::Show returns: nothing
// is left to wait for.
void WaitUntilShown(TForm1* form) {
    ASSERT_NE(form->Handle(), nullptr);
    ASSERT_TRUE(IsWindowVisible(form->Handle()));
}

}  // namespace ampflash::test
