// The simulated amplifier on a pseudo-terminal, on the real clock.
//
// A pty carries data only: no break reaches the amplifier (so the DISPLAY CPU
// cannot be put into boot mode this way), and DTR and RTS are invisible. The
// bit rate is the one the other side sets on the slave, read back from the
// master whenever data comes and every few milliseconds.
//
// A client's exclusive use (TIOCEXCL) belongs to the tty, not to the client's
// descriptor, and a pty's tty lives as long as its master: left alone, a
// client that dies without clearing it would keep every later open (but
// root's) out with EBUSY. So the line watches the opens and closes of the
// slave (inotify) and clears the flag once no client holds it open.
#pragma once

#include <string>

#include "amplifier/amplifier.h"

namespace amplifier {

class PtyLine {
public:
    explicit PtyLine(Amplifier& amp);
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    // Creates the pair; the slave's path goes to *path. False with *error set.
    bool Open(std::string* path, std::string* error);
    // Serves the line until `wake_fd` becomes readable.
    void Run(int wake_fd);

private:
    void ReadLine();
    // Counts the clients' opens and closes of the slave; when the last has
    // closed, clears the exclusive flag through our own descriptor.
    void TakeOpensAndCloses();
    Amplifier& amp_;
    int master_ = -1;
    int keeper_ = -1;  // our own slave descriptor: the master never sees a hang-up
    int watch_ = -1;   // inotify on the slave's path
    int clients_ = 0;  // open descriptions of the slave other than ours
    platform::LineSettings line_;
};

}  // namespace amplifier
