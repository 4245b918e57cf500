// Program entry of the window: the application object, the main window, and
// the message loop, all under one guard for the framework's exceptions.
#include "app/Unit1.h"

int main() {
    try {
        Application->Initialize();
        Application->Title = "AV-AMP FLASH UPDATER";
        Application->CreateForm(Form1);
        Application->Run();
    } catch (Exception& exception) {
        Application->ShowException(exception);
    }
    return 0;
}
