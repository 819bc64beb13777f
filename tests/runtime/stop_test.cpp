/*
 * Checks how a run ends on an error: status, and error text with its raw bytes escaped. run_end_of
 * runs the lambda and captures the status and text of the end it causes. Socket failures end with
 * status 255 and append either the given description or the system's text.
 */
#include "runtime/stop.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "run_end.hpp"

namespace {

// Raw bytes from a file, the command line or the socket reach the error texts escaped, so that a
// terminal shows them for what they are.
TEST(RunEnds, ErrorTextsShowRawBytesEscaped) {
    EXPECT_EQ(rt::escaped("plain text, 1.5e3 \"quoted\" \\ back"), "plain text, 1.5e3 \"quoted\" \\ back");
    // The 11-byte length keeps the embedded NUL; control bytes and bytes from 0x7F up become
    // uppercase \xHH, while printable ones such as "[2J" stay.
    EXPECT_EQ(rt::escaped(std::string("a\0b\n\x1b[2J\x7f\xc3\xa9", 11)), "a\\x00b\\x0A\\x1B[2J\\x7F\\xC3\\xA9");

    // Runtime errors gain the "Runtime error: " prefix and a newline.
    const auto end = run_end_of([] { rt::runtime_error(std::string("Bad number \"1\r\x01\"", 16)); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, rt::exit_runtime_error);
    EXPECT_EQ(end->error_text, "Runtime error: Bad number \"1\\x0D\\x01\"\n");
}

TEST(RunEnds, SocketTextsWithAndWithoutTheSystemsDescription) {
    auto end = run_end_of([] { rt::socket_failure("Error reading from socket", "the server closed the connection"); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 255);
    EXPECT_EQ(end->error_text, "Error reading from socket: the server closed the connection\n");

    // Without a description, the system's text for errno is appended, so errno is set first.
    errno = ECONNRESET;
    end = run_end_of([] { rt::socket_failure("Error reading from socket: server has quit or connection broke"); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 255);
    EXPECT_EQ(end->error_text,
              "Error reading from socket: server has quit or connection broke: Connection reset by peer\n");

    // A given description is escaped too.
    end = run_end_of([] { rt::socket_failure("Error fetching host data. Wrong host name?", "no\x01name"); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error_text, "Error fetching host data. Wrong host name?: no\\x01name\n");
}

}  // namespace
