// The server side of the protocol, for tests and the demo: listens on 127.0.0.1 (port 0, read
// back) or on a unique UNIX socket path, starts the real driver binary, speaks the server's
// half of the protocol, and captures the driver's standard output, standard error and status.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ForceReply {
    std::string header;  // "FORCEREADY  "
    double energy = 0;
    std::int32_t nat = 0;
    std::vector<double> forces;      // atom by atom, as on the wire
    std::array<double, 9> virial{};  // row by row, as on the wire
    std::int32_t extra_length = 0;
    std::string extra;
    std::vector<char> bytes;  // every byte of the reply, in order
};

struct DriverExit {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status (a signal gives 128 + its number)
};

// Row-major 3x3 matrices as the server sends them.
std::array<double, 9> cubic_cell(double length);
std::array<double, 9> diagonal_cell(double a, double b, double c);
std::array<double, 9> inverse_of(const std::array<double, 9>& cell);

class ServerPeer {
public:
    // Opens the listening socket and starts the driver with args, followed by the address
    // options of this peer (-a 127.0.0.1 -p PORT, or -u -a NAME).
    explicit ServerPeer(std::vector<std::string> args, bool unix_socket = false);
    ~ServerPeer();
    ServerPeer(const ServerPeer&) = delete;
    ServerPeer& operator=(const ServerPeer&) = delete;

    // Waits (up to 20 s) for the driver to connect; false when it exits or times out first.
    bool accept();

    void send_header(std::string_view word);  // blank-padded to 12 bytes
    void send_bytes(const void* data, std::size_t n);
    void send_int(std::int32_t v) { send_bytes(&v, sizeof v); }
    void send_double(double v) { send_bytes(&v, sizeof v); }

    std::string status();  // STATUS, returns the 12-byte reply
    void init(std::int32_t rid, std::string_view text);
    void posdata(const std::array<double, 9>& cell, const std::array<double, 9>& inverse,
                 const std::vector<double>& positions /* atom by atom */);
    void posdata(const std::array<double, 9>& cell, const std::vector<double>& positions) {
        posdata(cell, inverse_of(cell), positions);
    }
    ForceReply getforce();  // GETFORCE and the whole reply

    // Reads exactly n bytes from the driver; false on end of stream.
    bool recv_bytes(void* data, std::size_t n);

    // Closes the connection (unless already closed) and waits (up to 60 s) for the driver to exit.
    DriverExit finish();
    // Closes the connection now.
    void close_connection();

    // Splits every send into pieces of this many bytes (0: whole), to exercise partial reads.
    void set_piece_size(std::size_t n) { piece_size_ = n; }

private:
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int pid_ = -1;
    int early_status_ = -1;  // exit status when the driver ended before connecting
    int out_fd_ = -1, err_fd_ = -1;
    std::string unix_path_;
    std::size_t piece_size_ = 0;
    std::string out_, err_;
    void drain_output(int timeout_ms);
};

// Runs the driver with args and no server (for command-line errors): returns its exit record.
DriverExit run_driver_offline(const std::vector<std::string>& args);
