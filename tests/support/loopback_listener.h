// A TCP listener on the loopback interface that counts the connections made
// to it: whatever hostile mail makes the program fetch (a look-up, a
// pre-connection, a remote image, a script's request) lands here. Given a
// response, it answers each request with it: a picture served from "the
// web".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace kova_test {

class loopback_listener {
  public:
    explicit loopback_listener(std::string response = {}) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on the loopback interface");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd waiting{fd_, POLLIN, 0};
                if (::poll(&waiting, 1, 20) <= 0) continue;
                const int connection = ::accept(fd_, nullptr, nullptr);
                if (connection < 0) continue;
                ++connections_;
                if (!response_.empty()) answer(connection);
                ::close(connection);
            }
        });
    }
    ~loopback_listener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }

  private:
    // Reads the request's head, then writes the response.
    void answer(int connection) const {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 2000) <= 0) return;
            const auto n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        for (std::size_t sent = 0; sent < response_.size();) {
            const auto n = ::write(connection, response_.data() + sent, response_.size() - sent);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace kova_test
