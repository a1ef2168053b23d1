// The terminal input of the stop requests: a stop is never missed by a read
// that waits for an answer. A pending stop ends the input before any wait,
// and a signal that comes while the read is about to wait, or waits, ends the
// wait. A read that waited for ever would be caught by a watchdog thread,
// which then fails the test and writes a late line into the pipe: the read
// returns it instead of hanging.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <istream>
#include <string>
#include <thread>

#include "support/deadline.hpp"
#include "files/stopsignal.hpp"

namespace {

// A pipe whose read end the Input reads, the write end held by the test.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe()
    {
        close(fd[0]);
        close(fd[1]);
    }
    void write_text(const std::string& s) const { EXPECT_EQ(write(fd[1], s.data(), s.size()), ssize_t(s.size())); }
};

// Writes "late" into the pipe unless the read has returned within the
// deadline of an ending (deadline::kEnd), and fails the test saying so.
class Watchdog {
public:
    explicit Watchdog(const Pipe& p)
        : t_([this, &p] {
              const auto end = std::chrono::steady_clock::now() +
                               std::chrono::duration<double>(deadline::kEnd);
              while (!done_.load() && std::chrono::steady_clock::now() < end) usleep(5000);
              if (done_.load()) return;
              ADD_FAILURE() << "waited " << deadline::kEnd << " s for the read to return";
              p.write_text("late\n");
          })
    {
    }
    ~Watchdog()
    {
        done_.store(true);
        t_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread t_;
};

// Restores the default action of the stop signals after a test that installed the handler.
struct Handler {
    Handler() { stopsignal::install(); }
    ~Handler()
    {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        stopsignal::g_signal = 0;
    }
};

}  // namespace

TEST(StopSignalInput, PassesTheInputOnAndEndsItForAPendingStop)
{
    Pipe p;
    stopsignal::Input input(p.fd[0]);
    std::istream in(&input);
    std::string line;
    p.write_text("0.5\nn\n");
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "0.5");
    // The stop comes before the next read, which would wait: the input ends
    // at once (the answer already buffered is still read first).
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "n");
    stopsignal::g_signal = SIGTERM;
    {
        const Watchdog w(p);
        EXPECT_FALSE(std::getline(in, line)) << line;
    }
    stopsignal::g_signal = 0;
}

TEST(StopSignalInput, ASignalToTheWaitingThreadEndsItsWait)
{
    const Handler h;
    Pipe p;
    stopsignal::Input input(p.fd[0]);
    std::istream in(&input);
    std::string line;
    const pthread_t reader = pthread_self();
    const Watchdog w(p);
    // Sent at once: it comes before the wait, while it begins or during it.
    std::thread sender([reader] { pthread_kill(reader, SIGTERM); });
    EXPECT_FALSE(std::getline(in, line)) << line;
    sender.join();
    EXPECT_EQ(stopsignal::pending(), SIGTERM);
}
