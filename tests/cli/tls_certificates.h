// Certificates for TLS tests, made with Debian's openssl in a folder of the
// test: a throw-away CA, a server certificate from it for localhost and
// 127.0.0.1, an expired one, a client certificate (CN=client), and a second
// CA with a server certificate of its own. No network.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/cli/cli_process.h"

namespace clitest {

struct Certificates {
    std::string dir;
    std::string File(const std::string& name) const { return dir + "/" + name; }
    std::string ca() const { return File("ca.pem"); }
    std::string other_ca() const { return File("other-ca.pem"); }

    // Makes them all in `d`; false when openssl failed.
    bool Make(const std::string& d) {
        dir = d;
        // P-256 keys: quick to make; the suite makes them each time.
        const std::string script =
            "set -e; cd '" + dir + "'\n"
            "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\" 2>/dev/null; }\n"
            "ca() { key $1.key; openssl req -x509 -new -key $1.key -out $1.pem -days 2 -subj \"/CN=$2\"; }\n"
            "cert() {  # NAME CA DAYS SUBJECT [EXTFILE]\n"
            "  key $1.key; openssl req -new -key $1.key -out $1.csr -subj \"$4\"\n"
            "  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days $3 "
            "${5:+-extfile $5} 2>/dev/null; }\n"
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext\n"
            "ca ca 'test CA'; ca other-ca 'other CA'\n"
            "cert server ca 2 /CN=localhost server.ext\n"
            "cert expired ca -1 /CN=localhost server.ext\n"
            "cert stranger other-ca 2 /CN=localhost server.ext\n"
            "cert client ca 2 /CN=client\n"
            "chmod 600 *.key\n";
        WriteFile(File("make.sh"), script);
        return std::system(("sh '" + File("make.sh") + "' >'" + File("make.log") + "' 2>&1").c_str()) == 0;
    }
};

}  // namespace clitest
