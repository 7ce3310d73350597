// vqt_rack_sim: the rack simulator as a program, driven over a JSON-lines
// Unix socket (tests/harness/rack_sim.py; commands in README.md).
//
//   vqt_rack_sim --link PATH --control SOCKET [--port-list FILE] [--config JSON]
//
// Prints one line on standard output when the port is up:
//   ready {"link": ..., "slave": ..., "control": ...}
// or "error <text>" and exits 1. Runs until the op "quit", SIGTERM/SIGINT, or
// the death of its parent process; on the way out it removes its link, its
// port-list entry and its socket.

#include <csignal>
#include <cstring>
#include <iostream>
#include <list>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "rack_sim.hpp"

using namespace vqt::test::racksim;

namespace {

// Serves the control protocol from a single thread: one poll loop watches a signal descriptor, the
// listening socket and the connected clients. Bytes from a client collect in its buffer until a
// newline completes a request, which goes to RackSim::command, and the answer is sent before the
// next line is taken. The order at start matters: signals are blocked first, then the socket is
// bound, then the simulator starts, and only then is the ready line printed. A signal or a quit
// request ends the loop and leads to the common clean-up at the end of main.
struct Client {
    int fd;
    std::string in;
};

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a vanished peer into an
// error return, where SIGPIPE would end the whole program. False means the client is to be
// dropped.
bool send_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 5000) <= 0) return false;
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int fail(const std::string& text) {
    // std::endl flushes, so a parent reading through a pipe gets the line at once.
    std::cout << "error " << text << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string link, control, port_list, config = "{}";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--link") link = argv[i + 1];
        else if (key == "--control") control = argv[i + 1];
        else if (key == "--port-list") port_list = argv[i + 1];
        else if (key == "--config") config = argv[i + 1];
        else return fail("unknown argument " + key);
    }
    if (link.empty() || control.empty()) return fail("usage: vqt_rack_sim --link PATH --control SOCKET [--port-list FILE] [--config JSON]");
    // The >= leaves room for the terminating zero byte: with the 108-byte sun_path of Linux, 107
    // characters are the longest path accepted. It also means the strncpy below cannot cut the
    // path short.
    if (control.size() >= sizeof(sockaddr_un::sun_path)) return fail("control socket path too long");

    auto parsed = nlohmann::json::parse(config, nullptr, false);
    if (parsed.is_discarded()) return fail("--config is not JSON");
    Options base;
    base.link = link;
    base.port_list = port_list;
    auto options = options_from_json(parsed, base);
    if (!options) return fail(options.error());

    // The signals have to be blocked for signalfd to deliver them; otherwise their default action
    // would end the process without the clean-up. Blocking them before the simulator starts
    // matters too, since new threads inherit the mask.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC);
    // Covers a parent that died before prctl took effect: no death signal would come for it, and
    // the orphan would run on. A process adopted by init sees parent id 1.
    if (::getppid() == 1) return fail("parent gone");

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control.c_str(), sizeof addr.sun_path - 1);
    ::unlink(control.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0)
        return fail(std::string("control socket: ") + std::strerror(errno));

    // The socket already listens at this point, so a client that has read the ready line can
    // connect at once. A failed start returns early and skips the end of main, which is why the
    // socket path is removed in the branch below.
    auto sim = RackSim::start(std::move(*options));
    if (!sim) {
        ::unlink(control.c_str());
        return fail(sim.error());
    }
    std::cout << "ready "
              << nlohmann::json{{"link", link}, {"slave", (*sim)->slave_path()}, {"control", control}}.dump()
              << std::endl;

    std::list<Client> clients;
    bool quit = false;
    while (!quit) {
        // Rebuilt on each pass, because clients come and go. Index 0 is the signal descriptor, 1
        // the listener, and client k in list order has index k + 2.
        std::vector<pollfd> fds{{sigfd, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients.push_back({fd, {}});
        }
        std::size_t i = 2;
        // A client accepted just above is in the list but has no entry in fds, so the bound on i
        // leaves it for the next pass. i advances on each turn, also after an erase, which keeps
        // it in step with the iterator.
        for (auto it = clients.begin(); it != clients.end() && i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ++it;
                continue;
            }
            char buf[65536];
            const auto n = ::recv(it->fd, buf, sizeof buf, 0);
            // 0 means the peer has closed its end. An unfinished line left in the buffer is
            // discarded with the client.
            if (n <= 0) {
                ::close(it->fd);
                it = clients.erase(it);
                continue;
            }
            it->in.append(buf, static_cast<std::size_t>(n));
            bool alive = true;
            // One recv may bring several requests or part of one. After {"op":"info"}, a newline
            // and {"op": the first is answered and the rest waits in the buffer for more bytes.
            for (auto nl = it->in.find('\n'); nl != std::string::npos && alive; nl = it->in.find('\n')) {
                const auto line = it->in.substr(0, nl);
                it->in.erase(0, nl + 1);
                if (line.empty()) continue;
                auto request = nlohmann::json::parse(line, nullptr, false);
                nlohmann::json answer;
                if (request.is_discarded()) {
                    answer = {{"ok", false}, {"error", "not JSON"}};
                } else if (request.is_object() && request.value("op", std::string{}) == "quit") {
                    answer = {{"ok", true}};
                    // Only sets the flag, so the answer still goes out and the current pass over
                    // the clients is finished before the loop ends.
                    quit = true;
                } else {
                    answer = (*sim)->command(request);
                }
                alive = send_all(it->fd, answer.dump() + "\n");
            }
            if (!alive) {
                ::close(it->fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& c : clients) ::close(c.fd);
    // Destroys the simulator while main is still running, ahead of the removal of the control
    // socket.
    sim->reset();
    ::close(listener);
    ::unlink(control.c_str());
    return 0;
}
