// The connection as the protocol loop sees it: a stream of bytes that reads exactly n bytes and
// writes all of them. The socket is one such stream; a buffer in memory is another, so that the
// protocol loop can be driven in-process (tests, fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads exactly n bytes; a closed or broken stream ends the run (socket failure).
    virtual void read(void* data, std::size_t n) = 0;
    // Writes all n bytes; a failure ends the run (socket failure).
    virtual void write(const void* data, std::size_t n) = 0;
};

// The connected socket.
class SocketStream final : public ByteStream {
public:
    explicit SocketStream(std::int32_t socket_fd) : fd_(socket_fd) {}
    void read(void* data, std::size_t n) override;
    void write(const void* data, std::size_t n) override;

private:
    std::int32_t fd_;
};

// A server's messages held in memory; the replies are collected. Reading past the end is the
// socket failure of a server that has quit.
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
