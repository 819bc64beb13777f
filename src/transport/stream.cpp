#include "transport/stream.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "runtime/stop.hpp"
#include "transport/sockets.hpp"

SocketStream::SocketStream(std::int32_t socket_fd, bool tcp)
    : fd_(socket_fd), tcp_(tcp), buffer_(new char[buffer_size]) {}

void SocketStream::read(void* data, std::size_t n) {
    auto* out = static_cast<char*>(data);
    while (n > 0) {
        if (begin_ == end_) {
            // A field at least as long as the buffer is read in place; a shorter one through
            // the buffer, together with whatever follows it.
            if (n >= buffer_size) {
                readbuffer(fd_, out, n, tcp_);
                return;
            }
            begin_ = 0;
            end_ = readsome(fd_, buffer_.get(), buffer_size, tcp_);
        }
        const std::size_t take = std::min(n, end_ - begin_);
        std::memcpy(out, buffer_.get() + begin_, take);
        begin_ += take;
        out += take;
        n -= take;
    }
}

void SocketStream::write(const void* data, std::size_t n) { writebuffer(fd_, data, n); }

void SocketStream::write_pieces(std::span<const OutPiece> pieces) {
    // A message has a handful of pieces; they go out in groups of up to 16, one call each.
    std::array<iovec, 16> vectors;
    while (!pieces.empty()) {
        const std::size_t count = std::min(pieces.size(), vectors.size());
        for (std::size_t k = 0; k < count; ++k) vectors[k] = {const_cast<void*>(pieces[k].data), pieces[k].size};
        writebuffers(fd_, std::span(vectors.data(), count));
        pieces = pieces.subspan(count);
    }
}

void MemoryStream::read(void* data, std::size_t n) {
    if (n > input_.size() - position_) {
        position_ = input_.size();
        rt::socket_failure("Error reading from socket", "the server closed the connection");
    }
    if (n > 0) std::memcpy(data, input_.data() + position_, n);
    position_ += n;
}

void MemoryStream::write(const void* data, std::size_t n) { output_.append(static_cast<const char*>(data), n); }
