// A host's own test on the installed simulator: a simulated line in process,
// reached through a handle channel on one end of a socket pair.
#include <rdraccess/rdraccess.h>
#include <rdraccess/sim.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

int main() {
    using namespace Tarnwick::RdrAccess;
    Sim::SimLine line;
    Sim::SimReaderConfig cfg;
    cfg.address = 1;
    line.AddReader(cfg);
    int fd = -1;
    std::string error;
    auto server = Sim::SimServer::OpenPair(line, &fd, &error);
    if (!server) {
        std::printf("simulator: %s\n", error.c_str());
        return 1;
    }
    int rc = 1;
    {
        CKyrNetwork net(std::make_unique<CKyrComHandle>(TCP, fd));
        CKyrHandReader reader(&net, 1);
        KYR_STATUS status;
        if (reader.CmdGetStatus(&status) == 1) {
            std::printf("simulated reader answered\n");
            rc = 0;
        } else {
            std::printf("status: %s\n", reader.ErrorText().c_str());
        }
    }
    server->Stop();
    close(fd);
    return rc;
}
