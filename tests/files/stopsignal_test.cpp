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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <istream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/deadline.hpp"
#include "support/testenv.hpp"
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

namespace {

// Storage of `size` bytes for the words, with guard bytes after it that a
// copy must never touch.
struct Storage {
    static constexpr char guard = '#';
    std::vector<char> bytes;
    explicit Storage(std::size_t size) : bytes(size + 8, guard) {}
    std::size_t size() const { return bytes.size() - 8; }
    bool guards_intact() const
    {
        return std::all_of(bytes.end() - 8, bytes.end(), [](char c) { return c == guard; });
    }
    std::string text() const { return std::string(bytes.data()); }
};

}  // namespace

// The words cut to their storage fill it to its last byte and no further:
// the text kept, the words that say it is cut and the terminator. A cut
// allowed exactly where the storage ends (the last byte before the
// terminator) is taken, and the one a byte further is not; written one byte
// too far, the terminator lands on the guard after the storage.
TEST(StopWords, ACutTextFillsItsStorageToTheLastByteAndNoFurther)
{
    const std::string_view marker = stopsignal::words_cut;
    for (const std::size_t size : {std::size_t(64), std::size_t(300), stopsignal::words_size}) {
        SCOPED_TRACE(size);
        const std::size_t room = size - 1 - marker.size();  // the most text a cut copy keeps
        const std::string text(size + 100, 'a');
        struct Row {
            const char* what;
            std::vector<std::size_t> cuts;
            std::size_t kept;
        };
        const Row rows[] = {
            {"a cut at the last byte, one beyond", {room / 2, room, room + 1}, room},
            {"a cut one beyond only", {room / 2, room + 1}, room / 2},
            {"a cut at the last byte only", {room}, room},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            Storage s(size);
            const std::size_t kept = stopsignal::copy_words(s.bytes.data(), s.size(), text, r.cuts);
            EXPECT_EQ(kept, r.kept);
            EXPECT_TRUE(s.guards_intact()) << "written past the storage";
            EXPECT_EQ(s.text(), text.substr(0, r.kept) + std::string(marker));
        }
        // A text one byte shorter than the storage is copied whole, its
        // terminator in the storage's last byte; one byte more is cut.
        Storage whole(size);
        EXPECT_EQ(stopsignal::copy_words(whole.bytes.data(), whole.size(), text.substr(0, size - 1), {}), size - 1);
        EXPECT_TRUE(whole.guards_intact());
        EXPECT_EQ(whole.text(), text.substr(0, size - 1));
        Storage over(size);
        EXPECT_EQ(stopsignal::copy_words(over.bytes.data(), over.size(), text.substr(0, size), {}), room);
        EXPECT_TRUE(over.guards_intact());
    }
}

// A text with no cut that fits (one name longer than the storage, in
// characters of two to four bytes) is cut at the last whole character: for
// every place a character may begin relative to the storage's end, the line
// keeps whole characters only, and as many as fit.
TEST(StopWords, ANameLongerThanTheStorageIsCutAtAWholeCharacter)
{
    const std::string_view marker = stopsignal::words_cut;
    const std::size_t size = 200, room = size - 1 - marker.size();
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"}) {  // é, €, 𝄞
        for (std::size_t shift = 0; shift < character.size(); ++shift) {
            SCOPED_TRACE(std::to_string(character.size()) + "-byte characters from byte " + std::to_string(shift));
            std::string text(shift, 'a');
            while (text.size() < 2 * size) text += character;
            Storage s(size);
            const std::size_t kept = stopsignal::copy_words(s.bytes.data(), s.size(), text, {});
            EXPECT_TRUE(s.guards_intact());
            EXPECT_TRUE(testenv::whole_utf8(s.text())) << s.text();
            EXPECT_LE(kept, room);
            EXPECT_GT(kept + character.size(), room);
            EXPECT_EQ(s.text(), text.substr(0, kept) + std::string(marker));
        }
    }
}
