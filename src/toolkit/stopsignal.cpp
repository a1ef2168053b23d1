#include "toolkit/stopsignal.hpp"

#include <csignal>
#include <mutex>

namespace stopsignal {

std::atomic<int> g_signal{0};

namespace {

extern "C" void on_signal(int sig) { g_signal.store(sig, std::memory_order_relaxed); }

struct Entry {
    const void* who;
    Output out;
};

std::mutex g_mutex;
std::vector<Entry>& registry()
{
    static std::vector<Entry> r;
    return r;
}

}  // namespace

void install()
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // The first signal is recorded; the handler is then reset, so a second
    // one ends the process at once. No SA_RESTART: a read that waits for the
    // terminal returns and the reader sees the stop.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::string name(int sig)
{
    if (sig == SIGINT) return "SIGINT";
    if (sig == SIGTERM) return "SIGTERM";
    return "signal " + std::to_string(sig);
}

Stopped::Stopped(int sig, std::string where)
    : textio::RunError(128 + sig, "stopped by " + name(sig)), signal(sig), at(std::move(where))
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    for (const Entry& e : registry()) open.push_back(e.out);
}

void stop(std::string_view where) { throw Stopped(pending(), std::string(where)); }

void stop_pass(std::string_view model, std::string_view component, long pass)
{
    Stopped s(pending(), "pass " + std::to_string(pass) + " of " + std::string(model) + ", " + std::string(component));
    s.in_pass = true;
    throw s;
}

void opened(const void* who, Output::Kind kind, const std::string& path)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    registry().push_back({who, {kind, path}});
}

void closed(const void* who)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Entry>& r = registry();
    for (std::size_t k = 0; k < r.size(); ++k)
        if (r[k].who == who) {
            r.erase(r.begin() + static_cast<std::ptrdiff_t>(k));
            return;
        }
}

}  // namespace stopsignal
