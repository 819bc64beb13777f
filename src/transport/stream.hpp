// The connection as the protocol loop sees it: a stream of bytes that reads exactly n bytes and
// writes all of them. The socket is one such stream; a buffer in memory is another, so that the
// protocol loop can be driven in-process (tests, fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

// One piece of a message to be sent.
struct OutPiece {
    const void* data;
    std::size_t size;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads exactly n bytes; a closed or broken stream ends the run (socket failure).
    virtual void read(void* data, std::size_t n) = 0;
    // Writes all n bytes; a failure ends the run (socket failure).
    virtual void write(const void* data, std::size_t n) = 0;
    // Writes the pieces one after the other, as one message: the socket sends them together.
    virtual void write_pieces(std::span<const OutPiece> pieces) {
        for (const OutPiece& p : pieces) write(p.data, p.size);
    }
};

// The connected socket. Reads take whatever has arrived into a small buffer, so that a message's
// short fields cost one system call together; a long field goes straight to its destination.
class SocketStream final : public ByteStream {
public:
    // tcp: the connection is TCP, whose acknowledgements are sent at once.
    SocketStream(std::int32_t socket_fd, bool tcp);
    void read(void* data, std::size_t n) override;
    void write(const void* data, std::size_t n) override;
    void write_pieces(std::span<const OutPiece> pieces) override;

private:
    static constexpr std::size_t buffer_size = 4096;
    std::int32_t fd_;
    bool tcp_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0, end_ = 0;  // the bytes received and not yet taken
};

// A server's messages held in memory; the replies are collected. Reading past the end is the
// socket failure of a server that has closed the connection.
class MemoryStream final : public ByteStream {
public:
    explicit MemoryStream(std::span<const std::byte> input) : input_(input) {}
    void read(void* data, std::size_t n) override;
    void write(const void* data, std::size_t n) override;
    const std::string& output() const { return output_; }

private:
    std::span<const std::byte> input_;
    std::size_t position_ = 0;
    std::string output_;
};
