// fake-google: serves the seeded fake of Google's services on loopback and
// prints the settings that point Kova at it, one KOVA_NAME=value per line.
//
//   fake-google [--port N] [--fixtures DIR] [--generate COUNT] [--attachment-delay MS]
//   fake-google --help     prints this usage on standard output
//
// --port 0 (the default) picks a free port. --generate adds COUNT synthetic
// messages to the first account. --attachment-delay answers every download
// of an attachment MS milliseconds late, as a slow network would, so that
// pictures arrive while their mail is shown. Each SIGUSR1 delivers one new
// unread message to the first account's inbox, as mail arriving from outside
// would. Each SIGUSR2 turns on, or off again, a refusal of every change, as a
// Gmail that refuses changes would: 403 for every batch request, 400 for
// every draft upload and send. Each SIGHUP revokes every grant of the first
// account, as a user taking the access back at Google would: its refreshes
// then answer "invalid_grant" until it signs in again. Runs until SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"

namespace {
constexpr const char* kUsage =
    "usage: fake-google [--port N] [--fixtures DIR] [--generate COUNT] [--attachment-delay MS]\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::filesystem::path fixtures = fake_google::default_fixtures();
    std::size_t generate = 0;
    long attachment_delay_ms = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        try {
            if (arg == "--port")
                port = std::stoi(value);
            else if (arg == "--fixtures")
                fixtures = value;
            else if (arg == "--generate")
                generate = std::stoul(value);
            else if (arg == "--attachment-delay")
                attachment_delay_ms = std::stol(value);
            else
                return usage();
        } catch (const std::exception&) {
            return usage();
        }
    }

    // Block the stop signals before any thread starts, so only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    sigaddset(&stop_signals, SIGUSR2);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        fake_google::fake_server server;
        server.seed(fixtures);
        if (generate > 0) {
            auto& state = server.state();
            if (state.account_order().empty())
                throw std::runtime_error("no account to generate messages for");
            auto& box = state.account(state.account_order().front());
            fake_google::generate_messages(
                box, generate, 1,
                state.clock.now_ms() - static_cast<std::int64_t>(generate) * 60'000);
            box.expire_history();
        }
        if (attachment_delay_ms > 0)
            server.failures().add({.path_pattern = ".*/attachments/.*",
                                   .delay = std::chrono::milliseconds(attachment_delay_ms),
                                   .times = -1});
        server.start(port);
        for (const auto& [name, value] : server.settings())
            std::cout << name << "=" << value << "\n";
        for (const auto& email : server.state().account_order())
            std::cout << "# account " << email << "\n";
        std::cout << "# fake-google serving on " << server.base_url() << std::endl;
        int signal = 0;
        int delivered = 0;
        bool refusing = false;
        while (sigwait(&stop_signals, &signal) == 0 &&
               (signal == SIGUSR1 || signal == SIGUSR2 || signal == SIGHUP)) {
            if (signal == SIGHUP) {
                const auto& order = server.state().account_order();
                if (order.empty()) continue;
                auto forgotten = server.forget_grants(order.front());
                std::cout << "# revoked " << forgotten << " grants of " << order.front()
                          << std::endl;
                continue;
            }
            if (signal == SIGUSR2) {
                refusing = !refusing;
                if (refusing) {
                    server.failures().add({.path_pattern = "/batch.*", .status = 403, .times = -1});
                    for (const char* method : {"POST", "PUT"})
                        server.failures().add({.method = method,
                                               .path_pattern = ".*/drafts.*",
                                               .status = 400,
                                               .times = -1});
                } else
                    server.failures().clear();
                std::cout << (refusing ? "# refusing batch requests, draft uploads and sends"
                                       : "# answering again")
                          << std::endl;
                continue;
            }
            ++delivered;
            auto note = server.with_state([&](fake_google::fake_state& state) {
                if (state.account_order().empty()) return std::string("# no account to deliver to");
                const auto& email = state.account_order().front();
                auto number = std::to_string(delivered);
                const auto& message = state.account(email).insert_message(
                    "From: Dana Field <dana@example.org>\r\nTo: " + email +
                        "\r\nSubject: New mail " + number + "\r\nMessage-ID: <new-" + number +
                        "@example.org>\r\nContent-Type: text/plain\r\n\r\nJust arrived.\r\n",
                    {"INBOX", "UNREAD"});
                return "# delivered " + message.id + " to " + email;
            });
            std::cout << note << std::endl;
        }
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "fake-google: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
