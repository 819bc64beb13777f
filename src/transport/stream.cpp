#include "transport/stream.hpp"

#include <cerrno>
#include <cstring>

#include "runtime/stop.hpp"
#include "transport/sockets.hpp"

void SocketStream::read(void* data, std::size_t n) { readbuffer(fd_, data, n); }

void SocketStream::write(const void* data, std::size_t n) { writebuffer(fd_, data, n); }

void MemoryStream::read(void* data, std::size_t n) {
    if (n > input_.size() - position_) {
        errno = 0;
        rt::socket_failure("Error reading from socket: server has quit or connection broke");
    }
    if (n > 0) std::memcpy(data, input_.data() + position_, n);
    position_ += n;
}

void MemoryStream::write(const void* data, std::size_t n) { output_.append(static_cast<const char*>(data), n); }
