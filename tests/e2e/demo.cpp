// A small end-to-end run: the test server starts the driver, sends a few steps of a vibrating
// system and prints what crosses the wire. Usage: demo [mode [-o list]] (default: harm3d).
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "server_peer.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args = {"-m", "harm3d", "-o", "0.5"};
    // Any argument replaces the whole default list, so a chosen mode gets only the options given
    // after it.
    if (argc > 1) args.assign(argv + 1, argv + argc);
    std::printf("server: starting driver");
    for (const auto& a : args) std::printf(" %s", a.c_str());
    std::printf("\n");
    ServerPeer peer(args);
    // When the driver exits before connecting, its status and output are printed instead of any
    // steps.
    if (!peer.accept()) {
        const DriverExit e = peer.finish();
        std::printf("driver ended before connecting (status %d)\n%s%s", e.status, e.out.c_str(), e.err.c_str());
        return 1;
    }
    std::printf("server: driver connected\n");
    const double box = 12.0;
    for (int step = 0; step < 3; ++step) {
        std::printf("server: STATUS -> \"%s\"\n", peer.status().c_str());
        std::vector<double> positions;
        // Atom i sits near (2i, 2i + 0.1, 2i + 0.2) bohr, moved by at most 0.05 per coordinate
        // through a sine of step + i + k, so each step sends new positions; at step 0 atom 0 gets
        // 0.05 sin(0) = 0 in x.
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 3; ++k) positions.push_back(2.0 * i + 0.1 * k + 0.05 * std::sin(step + i + k));
        peer.posdata(cubic_cell(box), positions);
        std::printf("server: POSDATA, 4 atoms in a cubic cell of %.1f bohr\n", box);
        // Asked once before and once after POSDATA, STATUS shows how the data changes the driver's
        // state.
        std::printf("server: STATUS -> \"%s\"\n", peer.status().c_str());
        const ForceReply r = peer.getforce();
        std::printf("server: GETFORCE -> \"%s\" energy %.10f hartree, %d atoms\n", r.header.c_str(), r.energy, r.nat);
        for (int i = 0; i < r.nat; ++i)
            std::printf("          force %d: %14.8f %14.8f %14.8f\n", i + 1, r.forces[3 * i], r.forces[3 * i + 1],
                        r.forces[3 * i + 2]);
        // Only the first of the three virial rows is printed.
        std::printf("          virial row 1: %14.8f %14.8f %14.8f\n", r.virial[0], r.virial[1], r.virial[2]);
        std::printf("          extra (%d bytes): %s\n", r.extra_length, r.extra.c_str());
    }
    // EXIT ends the driver, so finish can return its exit status and output.
    peer.send_header("EXIT");
    const DriverExit e = peer.finish();
    std::printf("server: sent EXIT; driver ended with status %d\n", e.status);
    std::printf("driver stdout:\n%sdriver stderr:\n%s", e.out.c_str(), e.err.c_str());
    return e.status == 0 ? 0 : 1;
}
