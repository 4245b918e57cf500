// Program entry of the window: the application object, the main window, and
// the message loop, all under one guard for the framework's exceptions.
#include "amplifier/sim_device.h"
#include "app/Unit1.h"

int main() {
    // AMPFLASH_COMn=sim:NAME puts the built-in simulated amplifier on that port.
    amplifier::RegisterSimScheme();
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
