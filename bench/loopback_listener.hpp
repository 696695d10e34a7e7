#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quillora::bench {

// A TCP socket listening on a free loopback port, with `backlog` connections waiting, and that
// port; throws when the socket cannot be made (a bench row cannot run without it).
struct LoopbackListener {
    int socket = -1;
    int port = 0;
};

inline LoopbackListener listen_on_loopback(int backlog) {
    LoopbackListener listener;
    listener.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener.socket < 0 ||
        ::bind(listener.socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.socket, backlog) != 0 ||
        ::getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener.socket >= 0)
            ::close(listener.socket);
        throw std::runtime_error("no loopback port to listen on");
    }
    listener.port = ntohs(address.sin_port);
    return listener;
}

} // namespace quillora::bench
