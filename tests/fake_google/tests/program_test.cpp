// The fake-google program: starts from the command line with the sample
// mailbox and answers curl.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/fake_google/fake/util.h"

namespace {

// The program as a child process, stopped with SIGTERM when the test ends.
class fake_program {
  public:
    // Starts the program with its standard output on a pipe that the parent reads through out_.
    // The child leaves this constructor only through execl or _exit, so it never runs on into the
    // test's own code.
    fake_program() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // Standard output becomes a copy of the pipe's write end, so both original descriptors
            // can be closed in the child.
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            // Port 0 lets the system choose a free port; the test learns it from the printed
            // settings. The cast is needed because execl takes variable arguments and its end mark
            // must be a real pointer.
            execl(KOVA_FAKE_GOOGLE_PROGRAM, "fake-google", "--port", "0",
                  static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit skips the exit handlers and the flushing of
            // buffers that were copied from the test process by fork.
            _exit(127);
        }
        // While the parent held the write end open, a child that died early would never produce an
        // end of file and settings() would block.
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~fake_program() {
        // The guard covers a failed fork and a child already reaped, both marked by -1. kill with
        // -1 would signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }

    // Reads the printed settings up to the line that says it serves.
    std::map<std::string, std::string> settings() {
        std::map<std::string, std::string> out;
        std::array<char, 512> line{};
        // The loop has to stop at the serving line: the program keeps running with the pipe open,
        // so one more read would wait without end. End of file also stops it, with whatever was
        // read so far.
        while (out_ && fgets(line.data(), line.size(), out_)) {
            std::string text(line.data());
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.rfind("# fake-google serving on", 0) == 0) break;
            // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". For an
            // empty line text[0] is the terminating null, which is valid to read.
            auto eq = text.find('=');
            if (text[0] != '#' && eq != std::string::npos)
                out[text.substr(0, eq)] = text.substr(eq + 1);
        }
        return out;
    }

    // Ends the program and reaps it here, then sets pid_ to -1 so the destructor does not signal a
    // process id that may belong to another by then. A child killed by the signal instead of
    // exiting gives -1.
    int exit_status_after_term() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

// Returns what the shell command prints to standard output. If popen fails the result is empty,
// and unique_ptr does not call pclose on null.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 4096> buffer{};
    while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    return out;
}

TEST(fake_google_program, serves_the_sample_mailbox_to_curl) {
    fake_program program;
    auto settings = program.settings();
    ASSERT_TRUE(settings.count("KOVA_GOOGLE_APIS_URL"));
    const auto base = settings["KOVA_GOOGLE_APIS_URL"];
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);
    // The IMAP side runs next to it, on loopback.
    EXPECT_EQ(settings["KOVA_IMAP_HOST"], "127.0.0.1");
    EXPECT_GT(std::stoi(settings["KOVA_IMAP_PORT"]), 0);

    // Sign in with curl: authorize (no redirect following), then exchange.
    const std::string redirect = "http://127.0.0.1:9/cb";
    // curl prints the address it was redirected to without going there, so nothing has to listen
    // at the redirect address. That address is itself a query value and is therefore encoded.
    auto location =
        run("curl -s -o /dev/null -w '%{redirect_url}' '" + settings["KOVA_GOOGLE_AUTHORIZE_URL"] +
            "?client_id=cli&response_type=code&state=s1&redirect_uri=" +
            fake_google::url_encode(redirect) + "'");
    std::map<std::string, std::string> query;
    // Parses what follows the "?". With no "?" in the output, npos + 1 is 0 and the whole text is
    // parsed; the code is then missing and the assertion shows the text.
    for (auto& [k, v] : fake_google::parse_form(location.substr(location.find('?') + 1)))
        query[k] = v;
    ASSERT_FALSE(query["code"].empty()) << location;
    EXPECT_EQ(query["state"], "s1");
    auto grant =
        run("curl -s -X POST --data-urlencode grant_type=authorization_code --data-urlencode "
            "client_id=cli "
            "--data-urlencode 'redirect_uri=" +
            redirect + "' --data-urlencode 'code=" + query["code"] + "' '" +
            settings["KOVA_GOOGLE_TOKEN_URL"] + "'");
    // Parsing with exceptions off yields a discarded value for bad JSON, which is no object, so
    // the assertion can print the raw reply.
    auto token = nlohmann::json::parse(grant, nullptr, false);
    ASSERT_TRUE(token.is_object() && token.contains("access_token")) << grant;

    auto profile =
        run("curl -s -H 'Authorization: Bearer " + token["access_token"].get<std::string>() +
            "' '" + base + "/gmail/v1/users/me/profile'");
    auto doc = nlohmann::json::parse(profile, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << profile;
    EXPECT_EQ(doc["emailAddress"], "ann@example.com");
    EXPECT_EQ(doc["messagesTotal"], 9);
    EXPECT_EQ(program.exit_status_after_term(), 0);
}

}  // namespace

TEST(fake_google_program, help_goes_to_standard_output_and_bad_arguments_fail) {
    struct row {
        const char* arguments;
        int status;
        bool usage_on_stdout;
    };
    for (const auto& r :
         {row{"--help", 0, true}, row{"-h", 0, true}, row{"--port", 2, false},
          row{"--colour blue", 2, false}, row{"--attachment-delay soon", 2, false}}) {
        SCOPED_TRACE(r.arguments);
        // Standard error is dropped, so the text compared below shows which stream the usage went
        // to.
        std::string command =
            std::string(KOVA_FAKE_GOOGLE_PROGRAM) + " " + r.arguments + " 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        std::string out;
        std::array<char, 512> buffer{};
        while (fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
        // pclose is called by hand because its result holds the exit status. release() first takes
        // the pipe from the unique_ptr, which would otherwise close it a second time.
        int status = pclose(pipe.release());
        EXPECT_EQ(WEXITSTATUS(status), r.status);
        EXPECT_EQ(out.rfind("usage: fake-google", 0) == 0, r.usage_on_stdout) << out;
    }
}
