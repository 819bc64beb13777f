// The command line: option words, the pending option, the mode table's counts and messages,
// and the errors, through the real binary (each error stops before connecting).
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_fixture.hpp"
#include "pes/water/efield.hpp"
#include "server_peer.hpp"

namespace {

// True when part occurs anywhere in text. Messages are matched by substring where only their key
// words are fixed.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The exact usage text that follows each command-line error message on standard output.
const std::string usage =
    "  SYNTAX: driver [-u] -a address -p port -m "
    "[dummy|gas|lj|sg|harm|harm3d|morse|zundel|qtip4pf|pswater|lepsm1|lepsm2|qtip4pf-efield|eckart|ch4hcbe|"
    "ljpolymer|MB|doublewell|doublewell_1D] \n"
    "          -o 'comma_separated_parameters' [-v] \n"
    " \n"
    "  For LJ potential use -o sigma,epsilon,cutoff \n"
    "  For SG potential use -o cutoff \n"
    "  For 1D/3D harmonic oscillator use -o k \n"
    "  For 1D morse oscillator use -o r0,D,a\n"
    "  For qtip4pf-efield use -o Ex,Ey,Ez with Ei in V/nm\n"
    "  For ljpolymer use -o n_monomer,sigma,epsilon,cutoff \n"
    "  For the ideal gas, qtip4pf, zundel, ch4hcbe, tovk, doublewell or doublewell_1D no options are needed! \n";

TEST(CommandLine, MissingModePrintsUsage) {
    // No -m at all, a -v alone, a -m with no value after it, and an address with a port all reach
    // the same "not specified" message.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-v"}, {"-m"}, {"-a", "host", "-p", "1234"}}) {
        const DriverExit e = run_driver_offline(args);
        // A usage error exits with status 0. The only thing on standard error is the "STOP ENDED"
        // line.
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out, "  Error, type of potential not specified.\n" + usage);
        EXPECT_EQ(e.err, "STOP ENDED\n");
    }
}

TEST(CommandLine, UnrecognisedArgumentsAndKeywords) {
    DriverExit e = run_driver_offline({"-m", "gas", "stray"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "  Unrecognized command line argument stray\n" + usage);
    // -u clears the pending option, so the port value is unrecognised.
    e = run_driver_offline({"-p", "-u", "8080", "-m", "gas"});
    EXPECT_EQ(e.out, "  Unrecognized command line argument 8080\n" + usage);

    // Mode names are matched case for case, so "LJ" is refused while "lj" is accepted.
    e = run_driver_offline({"-m", "LJ"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out,
              "  Unrecognized potential type LJ\n"
              "  Use -m [dummy|gas|lj|sg|harm|harm3d|morse|zundel|qtip4pf|pswater|lepsm1|lepsm2|qtip4pf-efield|"
              "eckart|ch4hcbe|ljpolymer|MB|doublewell|doublewell_1D] \n");
    EXPECT_EQ(e.err, "STOP ENDED\n");
}

TEST(CommandLine, WrongParameterCountsStopWithTheModesRecords) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Modes that take parameters share this first line, followed by their own hint. Modes that
    // take none have a one-line message of their own.
    const std::string bad = " Error: parameters not initialized correctly.\n";
    const std::vector<Case> cases = {
        {{"-m", "gas", "-o", "1"}, " Error: no initialization string needed for ideal gas.\n"},
        {{"-m", "dummy", "-o", "1"}, " Error: no initialization string needed for dummy output.\n"},
        {{"-m", "lj", "-o", "1,2"}, bad + " For LJ potential use -o sigma,epsilon,cutoff \n"},
        {{"-m", "sg"}, bad + " For SG potential use -o cutoff \n"},
        {{"-m", "harm"}, bad + " For 1D harmonic potential use -o k \n"},
        {{"-m", "harm3d", "-o", "1,2"}, bad + " For 3D harmonic potential use -o k \n"},
        {{"-m", "linear"}, bad + " For a linear potential use -o k \n"},
        {{"-m", "morse", "-o", "1,2"}, bad + " For morse potential use -o r0,D,a (in a.u.) \n"},
        {{"-m", "zundel", "-o", "1"}, " Error: no initialization string needed for zundel.\n"},
        {{"-m", "qtip4pf", "-o", "1"}, " Error:  no initialization string needed for qtip4pf.\n"},
        {{"-m", "pswater", "-o", "1"},
         " Error: no initialization string needed for Partridge-Schwenke H2O potential.\n"},
        {{"-m", "lepsm1", "-o", "1"}, " Error: no initialization string needed for LEPSM1.\n"},
        {{"-m", "lepsm2", "-o", "1"}, " Error: no initialization string needed for LEPSM2.\n"},
        {{"-m", "qtip4pf-efield"},
         " Error:  incorrect initialization string included for qtip4pf-efield.              Provide the three "
         "components of the electric field in V/nm\n"},
        {{"-m", "eckart", "-o", "1,2,3"}, bad + " For eckart potential use  AA,A,B,k\n"},
        {{"-m", "ch4hcbe", "-o", "1"}, " Error: no initialization string needed for CH4+H CBE potential.\n"},
        {{"-m", "ljpolymer", "-o", "1,2,3"}, bad + " For ljpolymer potential use n_monomer,sigma,epsilon,cutoff\n"},
        {{"-m", "MB", "-o", "1,2"}, bad + " For MB potential up to 1 param can be specified\n"},
        {{"-m", "doublewell", "-o", "1"}, " Error: no initialization string needed for doublewell.\n"},
        {{"-m", "doublewell_1D", "-o", "1"}, " Error: no initialization string needed for 1-dimensional doublewell.\n"},
    };
    // Each failure is tagged with c.args[1], the mode name, so a failing case is easy to find.
    for (const auto& c : cases) {
        const DriverExit e = run_driver_offline(c.args);
        EXPECT_EQ(e.out, c.out) << c.args[1];
        EXPECT_EQ(e.err, "STOP ENDED\n") << c.args[1];
        EXPECT_EQ(e.status, 0) << c.args[1];
    }
}

TEST(CommandLine, MalformedNumbersAreRunTimeErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string named;  // the bad text, as the message quotes it
    };
    // An empty field, whether between commas or after a trailing comma, is quoted as "".
    // Non-finite values such as inf and nan are refused, and so is an expression like 3*1.0.
    const std::vector<Case> cases = {
        {{"-m", "lj", "-o", "1,,2"}, "\"\""},
        {{"-m", "lj", "-o", "1,2,"}, "\"\""},
        {{"-m", "lj", "-o", "1,2,abc"}, "\"abc\""},
        {{"-m", "lj", "-o", "1,2,inf"}, "\"inf\""},
        {{"-m", "lj", "-o", "nan,1,2"}, "\"nan\""},
        {{"-m", "lj", "-o", "1,2,3*1.0"}, "\"3*1.0\""},
        {{"-m", "harm", "-o", ""}, "\"\""},
        {{"-p", "http", "-m", "gas"}, "\"http\""},
        {{"-p", "80.5", "-m", "gas"}, "\"80.5\""},
        // Bytes that a terminal would act on are shown escaped.
        {{"-m", "lj", "-o", "1,2,3\x1b[2J\x01"}, "\"3\\x1B[2J\\x01\""},
    };
    for (const auto& c : cases) {
        const DriverExit e = run_driver_offline(c.args);
        // A malformed number is a run-time error with status 2. It is reported only on standard
        // error and names the offending text in quotes.
        EXPECT_EQ(e.status, 2) << c.named;
        EXPECT_TRUE(contains(e.err, c.named)) << e.err;
        EXPECT_TRUE(e.out.empty()) << e.out;
    }
}

// A TCP port is a number from 1 to 65535; any other would wrap to another port, so it is refused
// at start-up. The UNIX-domain socket has no port and ignores the value.
TEST(CommandLine, PortsOutsideTheirRangeAreRefused) {
    // Zero and negatives fall below the range, and 65536 up to the largest 4-byte integer fall
    // above it.
    for (const char* port : {"0", "-1", "65536", "119779", "2147483647"}) {
        const DriverExit e = run_driver_offline({"-m", "gas", "-a", "127.0.0.1", "-p", port});
        EXPECT_EQ(e.status, 2) << port;
        EXPECT_EQ(e.err, std::string("Runtime error: The port number ") + port + " is outside the range 1 to 65535\n");
        EXPECT_TRUE(e.out.empty()) << e.out;
    }
    // In range, the driver goes on to connect (and finds nobody at this address).
    for (const char* port : {"1", "65535"}) {
        const DriverExit e = run_driver_offline({"-m", "gas", "-a", "127.0.0.1", "-p", port});
        // Status 255 is the socket failure. A port in range passes start-up and fails only when
        // the connection is attempted.
        EXPECT_EQ(e.status, 255) << port;
        EXPECT_TRUE(contains(e.err, "Error opening INET socket")) << e.err;
    }
    // With -u the port 0 is not checked, and the run fails only at the UNIX-domain connect.
    const DriverExit e = run_driver_offline({"-m", "gas", "-p", "0", "-u", "-a", "nobody_listens_here"});
    EXPECT_EQ(e.status, 255);
    EXPECT_TRUE(contains(e.err, "Error opening UNIX socket")) << e.err;
}

// A pair cut-off of zero or below is refused at start-up, before the driver connects.
TEST(CommandLine, PairCutoffsOfZeroOrBelowAreRefused) {
    struct Case {
        std::vector<std::string> command;
        std::string message;
    };
    // Negative zero is refused because it is not above zero. A tiny negative cut-off is quoted
    // with enough digits to name the exact double.
    const Case cases[] = {
        {{"-m", "lj", "-o", "1,0.01,0"}, "lj: the pair cut-off is 0, but it must be above zero"},
        {{"-m", "sg", "-o", "-0"}, "sg: the pair cut-off is -0, but it must be above zero"},
        {{"-m", "sg", "-o", "-2.5"}, "sg: the pair cut-off is -2.5, but it must be above zero"},
        {{"-m", "ljpolymer", "-o", "4,1,0.01,-1.5e-300"},
         "ljpolymer: the pair cut-off is -1.5000000000000001e-300, but it must be above zero"},
    };
    for (const Case& c : cases) {
        const DriverExit e = run_driver_offline(c.command);
        EXPECT_EQ(e.status, 2) << c.message;
        EXPECT_EQ(e.err, "Runtime error: " + c.message + "\n");
        EXPECT_TRUE(e.out.empty()) << e.out;
    }
}

// Settings that are read correctly reach the connection; the -v record shows address and port.
TEST(CommandLine, SettingsReachTheConnection) {
    // -v between -p and its value sets both.
    DriverExit e = run_driver_offline({"-m", "gas", "-a", "first", "-a", "127.0.0.1", "-p", "-v", "1"});
    // The later -a replaces "first", and the -v record shows the address that is actually used.
    EXPECT_EQ(e.status, 255);
    EXPECT_TRUE(
        contains(e.out, "  DRIVER - Connecting to host 127.0.0.1\n  on port            1  using an internet socket.\n"))
        << e.out;
    // -h is a synonym of -a; the address loses its trailing blanks.
    e = run_driver_offline({"-m", "gas", "-u", "-h", "nobody_listens  ", "-v"});
    EXPECT_EQ(e.status, 255);
    EXPECT_TRUE(contains(e.out, "  DRIVER - Connecting to host nobody_listens\n  using an UNIX socket.\n")) << e.out;
}

TEST(CommandLine, ModeSetUpStoresParameters) {
    // A list of three values for lj makes the third one the pair cut-off.
    DriverState s = driver_for({"-m", "lj", "-o", "3.4,0.01,8.5"});
    EXPECT_EQ(s.lists.cutoff, 8.5);
    // Exact equality, so the factor applied to the cut-off must match this double bit for bit.
    EXPECT_EQ(s.lists.list_radius, 8.5 * 1.2000000476837158);
    EXPECT_TRUE(s.isinit);
    // ljpolymer's first list radius is the plain 1.2 times the cut-off.
    EXPECT_EQ(driver_for({"-m", "ljpolymer", "-o", "2.5,1,1,3"}).lists.list_radius, 3 * 1.2);

    const DriverState e = driver_for({"-m", "qtip4pf-efield", "-o", "1,0,0", "-vv"});
    const Vec3 field = dynamic_cast<const QTip4pFField&>(*e.model).efield();
    // The field given in V/nm is stored divided by 514.220652. The comparison is exact, so the
    // division must happen in the same way.
    EXPECT_EQ(field[0], 1 / 514.220652);
    EXPECT_EQ(field[1], 0.0);
    // -vv raises the verbosity to 2.
    EXPECT_EQ(e.settings.verbosity, 2);

    // The last list counts; at r = r0 the Morse energy is -D.
    DriverState m = driver_for({"-m", "morse", "-o", "9,9,9,9", "-o", "1,2,3"});
    // The second -o replaces the first, so only three parameters remain: r0 = 1, D = 2 and a = 3.
    EXPECT_EQ(m.settings.parameters.size(), 3u);
    place_atoms(m, {1.0, 0.0, 0.0});
    evaluate_step(m);
    // The atoms are placed at r = r0 = 1, where the energy is -D = -2.
    EXPECT_EQ(m.energy, -2.0);

    // With no -o, morse runs on its built-in parameters. The host, port and socket type keep their
    // defaults: localhost, 31415 and TCP.
    DriverState d = driver_for({"-m", "morse"});
    place_atoms(d, {0.0, 1.8323925733566284, 0.0});
    evaluate_step(d);
    EXPECT_EQ(d.energy, -0.18748511373996735);
    EXPECT_EQ(d.settings.host, "localhost");
    EXPECT_EQ(d.settings.port, 31415);
    EXPECT_TRUE(d.settings.inet);
    // Modes pswater and lepsm1 wait for INIT.
    EXPECT_FALSE(driver_for({"-m", "pswater"}).isinit);
    EXPECT_FALSE(driver_for({"-m", "lepsm1"}).isinit);
    // lepsm2 is ready at once, unlike pswater and lepsm1.
    EXPECT_TRUE(driver_for({"-m", "lepsm2"}).isinit);
}

}  // namespace
